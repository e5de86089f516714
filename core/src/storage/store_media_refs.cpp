// Whether anything the node keeps still names a media CID: the check that guards every
// removal of media files.
#include "core/src/storage/rows.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core {

StoreResult<bool> SqliteStore::is_media_referenced(std::string_view cid) const {
  // Every message without media has an empty media column, so an empty CID would always
  // look referenced; refusing it keeps the answer meaningful.
  if (cid.empty()) return store_fail("media cid must not be empty");
  return read([&](Connection& c) -> StoreResult<bool> {
    auto direct = c.query_one(
        "SELECT EXISTS (SELECT 1 FROM shared_files WHERE cid = ?1) "
        "OR EXISTS (SELECT 1 FROM messages WHERE media_cid = ?1 OR thumb_cid = ?1 OR hls_init_cid = ?1)",
        [](const Row& r) { return r.i64(0); }, cid);
    if (!direct) return std::unexpected(direct.error());
    if (*direct && **direct != 0) return true;

    // Segment lists are comma-joined texts: instr() narrows the rows, the exact comparison
    // of the split entries decides, so a CID that is only a substring of another never counts.
    bool named = false;
    auto scanned = rows::query_skipping(
        c, "SELECT hls_segment_cids FROM messages WHERE instr(hls_segment_cids, ?1) > 0",
        [&](const Row& r) -> std::optional<int> {
          auto segments = rows::opt_text(r, 0);
          // A value that cannot be read as text but holds the CID's bytes counts as a
          // reference: keeping a file is the safe side of a doubt.
          if (!segments) {
            named = true;
            return std::nullopt;
          }
          for (const auto& s : rows::split_trimmed(*segments)) {
            if (s == cid) named = true;
          }
          return std::nullopt;
        },
        cid);
    if (!scanned) return std::unexpected(scanned.error());
    return named;
  });
}

}  // namespace qb::core
