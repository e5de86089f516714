/*
 * Lists the media this node has sent that can still be vouched for. The store supplies the sent
 * rows and the recent confirmations; a confirmed row is taken at its recorded size, and any other
 * goes through whole_piece_on_disk, which finds the file and compares sizes.
 */
#include "desktop/src/blocking/own_piece_census.h"

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "core/src/media/media_removal.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::desktop::blocking {

namespace {

// An error reads as size 0, which fails both tests for a whole file.
std::uint64_t size_on_disk(const std::filesystem::path& file) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(file, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

}  // namespace

std::vector<WatchedPiece> census_own_pieces(Bytes own_peer_id, std::filesystem::path data_dir,
                                            std::shared_ptr<core::SqliteStore> store) {
  std::vector<WatchedPiece> out;
  if (!store) return out;
  auto sent = store->list_sender_media(own_peer_id);
  if (!sent || sent->empty()) return out;

  // A negative clock is raised to 0 first, since casting it to unsigned would give a huge time.
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(store->now_unix(), 0));
  std::unordered_set<std::string> confirmed;
  // If this query fails the set stays empty and every row is checked on disk instead.
  if (auto recent = store->list_confirmed_cids_since(now, kConfirmationWindowSecs)) {
    confirmed.insert(std::make_move_iterator(recent->begin()), std::make_move_iterator(recent->end()));
  }
  const auto media_root = core::media::media_root_or_default(*store, data_dir);

  for (auto& row : *sent) {
    if (row.cid.empty()) continue;
    // A size of zero or below becomes 0, which stands for unknown.
    const std::uint64_t recorded = row.size > 0 ? static_cast<std::uint64_t>(row.size) : 0;
    if (confirmed.contains(row.cid)) {
      out.push_back(WatchedPiece{std::move(row.cid), std::move(row.media_type), recorded, true});
      continue;
    }
    if (auto piece = whole_piece_on_disk(*store, data_dir, media_root, std::move(row.cid),
                                         std::move(row.media_type), recorded))
      out.push_back(std::move(*piece));
  }
  return out;
}

std::optional<WatchedPiece> whole_piece_on_disk(const core::SqliteStore& store,
                                                const std::filesystem::path& data_dir,
                                                const std::filesystem::path& media_root, std::string cid,
                                                std::string media_type, std::uint64_t recorded) {
  auto hint = store.get_media_path(cid);
  const auto file = core::media::find_media_file(data_dir, media_root, cid, hint ? *hint : std::nullopt);
  if (!file) return std::nullopt;
  const std::uint64_t on_disk = size_on_disk(*file);
  // With 1,000 bytes recorded, a file of 985 passes and one of 970 does not. Without a recorded
  // size, any file that is not empty passes.
  const bool whole = recorded > 0
                         ? static_cast<double>(on_disk) >= kCompleteRatio * static_cast<double>(recorded)
                         : on_disk > 0;
  if (!whole) return std::nullopt;
  return WatchedPiece{std::move(cid), std::move(media_type), on_disk, true};
}

}  // namespace qb::desktop::blocking
