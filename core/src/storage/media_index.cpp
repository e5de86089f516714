// The media index (which CIDs this node holds on disk) and the lookups over the media
// columns of stored messages.
#include <fmt/format.h>

#include "core/src/storage/rows.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core {

namespace {

// Keeps two kinds of media knowledge apart: the media_index table ties a CID to a relative path,
// while the columns of messages tell what a CID is, who sent it and in which group. Changes to the
// index run through write and lookups through read, and the two tables meet only in the sum of
// foreign cached media. Some listings go through query_skipping, where a row that does not read
// back is left out, while others pass the row's error on. A few lookups return a plain optional or
// number and fold a failed read into "nothing found".
std::optional<std::string> text_or_skip(const Row& r) { return rows::opt_text(r, 0); }

}  // namespace

// Where the table's key already holds the CID, the new path takes the old one's place instead of
// the insert failing.
StoreResult<void> SqliteStore::put_media_index(std::string_view cid, std::string_view relative_path) const {
  return write([&](Connection& c) -> StoreResult<void> {
    auto r = c.execute("INSERT OR REPLACE INTO media_index (cid, relative_path) VALUES (?1, ?2)", cid,
                       relative_path);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

// A CID without a row gives an empty optional; an error means that the lookup itself failed.
StoreResult<std::optional<std::string>> SqliteStore::get_media_path(std::string_view cid) const {
  return read([&](Connection& c) {
    return c.query_one(
        "SELECT relative_path FROM media_index WHERE cid = ?1", [](const Row& r) { return r.text(0); }, cid);
  });
}

// CIDs without an index row are simply missing from the map, so callers compare by key and not by
// count. Empty input returns an empty map without running a statement. Each batch is its own read
// call, and an error in a later batch discards what earlier ones found.
StoreResult<std::unordered_map<std::string, std::string>> SqliteStore::get_media_paths(
    std::span<const std::string_view> cids) const {
  // Far under the engine's parameter bound, and a statement text that repeats.
  constexpr std::size_t kBatch = 256;
  std::unordered_map<std::string, std::string> found;
  for (std::size_t start = 0; start < cids.size(); start += kBatch) {
    // The last batch takes what is left: 600 CIDs run as 256, 256 and 88.
    const auto batch = cids.subspan(start, std::min(kBatch, cids.size() - start));
    std::string sql = "SELECT cid, relative_path FROM media_index WHERE cid IN (";
    // One placeholder per CID, so three CIDs give "IN (?,?,?)". The values are bound and never
    // become part of the statement text.
    for (std::size_t i = 0; i < batch.size(); ++i) sql += i == 0 ? "?" : ",?";
    sql += ")";
    auto r = read([&](Connection& c) -> StoreResult<void> {
      auto st = c.prepare(sql);
      if (!st) return std::unexpected(st.error());
      for (std::size_t i = 0; i < batch.size(); ++i) {
        // Bound parameters count from 1 while the batch counts from 0.
        if (auto b = st->bind(static_cast<int>(i + 1), batch[i]); !b) return b;
      }
      while (true) {
        auto step = st->step();
        if (!step) return std::unexpected(step.error());
        // A step that yields no row is the normal end of this batch and leaves only the lambda;
        // the outer loop goes on with the next batch.
        if (!*step) return {};
        std::string cid;
        std::string path;
        // A row of another type (a damaged index) is no hint, as in the single lookup.
        if (st->row().read(0, cid) && st->row().read(1, path)) found.insert_or_assign(std::move(cid), std::move(path));
      }
    });
    if (!r) return std::unexpected(r.error());
  }
  return found;
}

// The count of deleted rows is ignored, so removing a CID that has no row succeeds. Only the index
// row goes; the file on disk is not touched here.
StoreResult<void> SqliteStore::delete_media_index(std::string_view cid) const {
  return write([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.execute("DELETE FROM media_index WHERE cid = ?1", cid); !r)
      return std::unexpected(r.error());
    return {};
  });
}

// Returns how many index rows changed; only the stored paths are rewritten, and no file is moved
// here.
StoreResult<std::uint64_t> SqliteStore::rewrite_media_paths(std::string_view old_folder,
                                                            std::string_view new_folder) const {
  // With an empty name the prefix would be a bare "/", which would match rooted paths or turn
  // relative ones into rooted ones.
  if (old_folder.empty() || new_folder.empty()) return store_fail("media folder names must not be empty");
  // The slash belongs to the prefix so that only a whole folder name matches: "media/" does not
  // match "media2/x.jpg".
  const std::string from = std::string(old_folder) + "/";
  const std::string to = std::string(new_folder) + "/";
  // An exact comparison of the leading characters: folder names are user text, so no
  // pattern matching and no case folding, and only the leading folder changes.
  return write([&](Connection& c) -> StoreResult<std::uint64_t> {
    // With ?1 = "media/" and ?2 = "files/", the path "media/a/b.jpg" matches on its first 6
    // characters, keeps everything from character 7 and becomes "files/a/b.jpg".
    auto n = c.execute(
        "UPDATE media_index SET relative_path = ?2 || substr(relative_path, length(?1) + 1) "
        "WHERE substr(relative_path, 1, length(?1)) = ?1",
        from, to);
    if (!n) return std::unexpected(n.error());
    return rows::count_of(*n);
  });
}

// Several messages may carry the same CID; without an ORDER BY, whichever row the engine reaches
// first supplies the name, type and size.
std::optional<MediaInfo> SqliteStore::get_media_info(std::string_view cid) const {
  auto r = read([&](Connection& c) {
    return c.query_one(
        "SELECT media_filename, media_type, media_size FROM messages WHERE media_cid = ?1 LIMIT 1",
        [](const Row& r) -> StoreResult<MediaInfo> {
          auto name = r.text(0);
          auto type = r.text(1);
          auto size = r.i64(2);
          if (!name || !type || !size) return store_fail("unreadable media row");
          return MediaInfo{std::move(*name), std::move(*type), *size};
        },
        cid);
  });
  // A failed or unreadable lookup looks the same to the caller as a CID that no message carries.
  return r ? *r : std::nullopt;
}

std::optional<MediaOrigin> SqliteStore::get_media_origin(std::string_view cid) const {
  auto r = read([&](Connection& c) {
    return c.query_one(
        "SELECT media_filename, group_id, media_type FROM messages WHERE media_cid = ?1 LIMIT 1",
        [](const Row& r) -> StoreResult<MediaOrigin> {
          auto name = r.text(0);
          auto group = r.text(1);
          auto type = r.text(2);
          if (!name || !group || !type) return store_fail("unreadable media row");
          return MediaOrigin{std::move(*name), std::move(*group), std::move(*type)};
        },
        cid);
  });
  return r ? *r : std::nullopt;
}

// Messages recorded with size 0 are passed over, so another message with the same CID can still
// supply a size.
std::optional<std::uint64_t> SqliteStore::recorded_media_size(std::string_view cid) const {
  auto r = read([&](Connection& c) {
    return c.query_one(
        "SELECT media_size FROM messages WHERE media_cid = ?1 AND media_size > 0 LIMIT 1",
        [](const Row& r) { return r.i64(0); }, cid);
  });
  // The sign is checked again before the cast, since a negative value would turn into a huge
  // unsigned one.
  if (!r || !*r || **r <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(**r);
}

// The comparison with '' also drops NULL, which is never unequal to anything in SQL, so a message
// without a manifest does not hide one that has it.
StoreResult<std::optional<std::string>> SqliteStore::get_hls_manifest(std::string_view cid) const {
  return read([&](Connection& c) {
    return c.query_one(
        "SELECT hls_manifest FROM messages WHERE media_cid = ?1 AND hls_manifest != '' LIMIT 1",
        [](const Row& r) { return r.text(0); }, cid);
  });
}

// The shown name is the directory's, else the groups table's, else the group id itself. COALESCE
// passes over NULL only, so an empty stored name is still used. DISTINCT leaves one row for a
// group that posted the file many times.
StoreResult<std::vector<GroupName>> SqliteStore::list_groups_of_media(std::string_view cid) const {
  return read([&](Connection& c) {
    return c.query(
        "SELECT DISTINCT m.group_id, COALESCE(d.name, g.name, m.group_id) FROM messages m "
        "LEFT JOIN directory d ON d.id = m.group_id LEFT JOIN groups g ON g.id = m.group_id "
        "WHERE m.media_cid = ?1",
        [](const Row& r) -> StoreResult<GroupName> {
          auto id = r.text(0);
          if (!id) return std::unexpected(id.error());
          auto name = r.text(1);
          if (!name) return std::unexpected(name.error());
          return GroupName{std::move(*id), std::move(*name)};
        },
        cid);
  });
}

// UNION, unlike UNION ALL, removes duplicates, so a file that is both shared and posted is listed
// once.
StoreResult<std::vector<std::string>> SqliteStore::list_referenced_media_cids() const {
  return read([&](Connection& c) {
    return c.query("SELECT cid FROM shared_files UNION SELECT media_cid FROM messages WHERE media_cid != ''",
                   [](const Row& r) { return r.text(0); });
  });
}

// Thumbnails are collected only from messages that also have a media CID.
StoreResult<std::unordered_set<std::string>> SqliteStore::list_media_and_thumb_cids() const {
  return read([&](Connection& c) -> StoreResult<std::unordered_set<std::string>> {
    std::unordered_set<std::string> out;
    auto r = rows::query_skipping(c, "SELECT media_cid, thumb_cid FROM messages WHERE media_cid != ''",
                                  [&](const Row& r) -> std::optional<int> {
                                    auto media = rows::opt_text(r, 0);
                                    auto thumb = rows::opt_text(r, 1);
                                    // Both columns must read back before either is used; an
                                    // unreadable thumbnail CID therefore drops the media CID of
                                    // that row too.
                                    if (!media || !thumb) return std::nullopt;
                                    out.insert(std::move(*media));
                                    if (!thumb->empty()) out.insert(std::move(*thumb));
                                    // The results go into the captured set, so even a good row
                                    // returns nothing for query_skipping to collect.
                                    return std::nullopt;
                                  });
    if (!r) return std::unexpected(r.error());
    return out;
  });
}

StoreResult<std::unordered_map<std::string, std::string>> SqliteStore::list_media_cids_with_group() const {
  return read([&](Connection& c) -> StoreResult<std::unordered_map<std::string, std::string>> {
    std::unordered_map<std::string, std::string> out;
    auto r = c.query("SELECT media_cid, group_id FROM messages WHERE media_cid != ''",
                     [&](const Row& r) -> StoreResult<int> {
                       auto cid = r.text(0);
                       if (!cid) return std::unexpected(cid.error());
                       auto group = r.text(1);
                       if (!group) return std::unexpected(group.error());
                       // A CID posted in several groups keeps the group of the last row read, and
                       // the query sets no order among them.
                       out.insert_or_assign(std::move(*cid), std::move(*group));
                       // A filler value: the query wants one result per row, but the map is what
                       // is returned.
                       return 0;
                     });
    if (!r) return std::unexpected(r.error());
    return out;
  });
}

// Repeated CIDs stay in the list, since nothing here removes duplicates.
StoreResult<std::vector<std::string>> SqliteStore::list_hls_cids() const {
  return read([&](Connection& c) -> StoreResult<std::vector<std::string>> {
    std::vector<std::string> out;
    auto r = rows::query_skipping(c,
                                  "SELECT hls_init_cid, hls_segment_cids FROM messages WHERE hls_init_cid != "
                                  "'' OR hls_segment_cids != ''",
                                  [&](const Row& r) -> std::optional<int> {
                                    auto init = rows::opt_text(r, 0);
                                    auto segments = rows::opt_text(r, 1);
                                    if (!init || !segments) return std::nullopt;
                                    if (!init->empty()) out.push_back(std::move(*init));
                                    // The segment CIDs of a message share one comma-separated
                                    // column, so each row can add many entries.
                                    for (auto& s : rows::split_trimmed(*segments))
                                      out.push_back(std::move(s));
                                    return std::nullopt;
                                  });
    if (!r) return std::unexpected(r.error());
    return out;
  });
}

// One message can give several entries: with media, a thumbnail, an init part and two segments it
// gives five, all with the same sender.
StoreResult<std::vector<StoredCid>> SqliteStore::list_stored_message_cids() const {
  return read([&](Connection& c) -> StoreResult<std::vector<StoredCid>> {
    std::vector<StoredCid> out;
    auto r = rows::query_skipping(
        c,
        "SELECT media_cid, media_type, thumb_cid, hls_init_cid, hls_segment_cids, sender_peer_id FROM "
        "messages "
        "WHERE media_cid != '' OR thumb_cid != '' OR hls_init_cid != '' OR hls_segment_cids != ''",
        [&](const Row& r) -> std::optional<int> {
          auto media = rows::opt_text(r, 0);
          auto type = rows::opt_text(r, 1);
          auto thumb = rows::opt_text(r, 2);
          auto init = rows::opt_text(r, 3);
          auto segments = rows::opt_text(r, 4);
          auto sender = rows::opt_blob(r, 5);
          // One unreadable column leaves out the whole row, including its CIDs that did read back.
          if (!media || !type || !thumb || !init || !segments || !sender) return std::nullopt;
          if (!media->empty()) {
            // The sender is copied and not moved, because the later entries of the same row need
            // it again.
            out.push_back({std::move(*media), type->empty() ? "application/octet-stream" : *type, *sender});
          }
          if (!thumb->empty()) out.push_back({std::move(*thumb), "image/jpeg", *sender});
          if (!init->empty()) out.push_back({std::move(*init), "video/mp4", *sender});
          for (auto& s : rows::split_trimmed(*segments)) out.push_back({std::move(s), "video/mp4", *sender});
          return std::nullopt;
        });
    if (!r) return std::unexpected(r.error());
    return out;
  });
}

// A file posted several times in the group is listed once.
StoreResult<std::vector<std::string>> SqliteStore::list_group_media_cids(std::string_view group_id) const {
  return read([&](Connection& c) {
    return rows::query_skipping(
        c, "SELECT DISTINCT media_cid FROM messages WHERE group_id = ?1 AND media_cid != ''", text_or_skip,
        group_id);
  });
}

// One entry per CID with the largest recorded size. As this is the only MAX in the query, SQLite
// takes the ungrouped media_type from a row that holds that size.
StoreResult<std::vector<SenderMedia>> SqliteStore::list_sender_media(ByteSpan sender_peer_id) const {
  return read([&](Connection& c) {
    return rows::query_skipping(
        c,
        "SELECT media_cid, media_type, MAX(media_size) FROM messages "
        "WHERE sender_peer_id = ?1 AND media_cid != '' GROUP BY media_cid",
        [](const Row& r) -> std::optional<SenderMedia> {
          auto cid = rows::opt_text(r, 0);
          auto type = rows::opt_text(r, 1);
          auto size = rows::opt_i64(r, 2);
          if (!cid || !type || !size) return std::nullopt;
          return SenderMedia{std::move(*cid), std::move(*type), *size};
        },
        sender_peer_id);
  });
}

// Each MAX is taken on its own, so the fields may come from different messages: (10, "b.jpg",
// "g1") and (20, "a.jpg", "g2") give 20, "b.jpg" and "g2".
StoreResult<std::vector<SenderMediaDetail>> SqliteStore::list_sender_media_details(
    ByteSpan sender_peer_id) const {
  return read([&](Connection& c) {
    return rows::query_skipping(
        c,
        "SELECT media_cid, media_type, MAX(media_size), MAX(media_filename), MAX(group_id) FROM messages "
        "WHERE sender_peer_id = ?1 AND media_cid != '' GROUP BY media_cid",
        [](const Row& r) -> std::optional<SenderMediaDetail> {
          auto cid = rows::opt_text(r, 0);
          auto type = rows::opt_text(r, 1);
          auto size = rows::opt_i64(r, 2);
          auto name = rows::opt_text(r, 3);
          auto group = rows::opt_text(r, 4);
          if (!cid || !type || !size || !name || !group) return std::nullopt;
          return SenderMediaDetail{std::move(*cid), std::move(*type), *size, std::move(*name),
                                   std::move(*group)};
        },
        sender_peer_id);
  });
}

// The inner query keeps one size per CID, so a file of 100 bytes posted in two groups plus another
// of 50 sums to 150, not 250. Only CIDs with an index row count. A file this peer also posted
// still counts if another sender's message carries it.
std::int64_t SqliteStore::sum_foreign_cached_media(ByteSpan own_peer_id) const {
  return read([&](Connection& c) -> std::int64_t {
    auto v = c.query_one(
        "SELECT COALESCE(SUM(sz), 0) FROM (SELECT MAX(m.media_size) AS sz FROM messages m "
        "WHERE m.media_cid != '' AND m.media_size > 0 AND m.sender_peer_id != ?1 "
        "AND EXISTS (SELECT 1 FROM media_index mi WHERE mi.cid = m.media_cid) GROUP BY m.media_cid)",
        [](const Row& r) { return r.i64(0); }, own_peer_id);
    // A failed query gives 0 as well, so 0 does not prove that nothing is cached.
    return v && *v ? **v : 0;
  });
}

}  // namespace qb::core
