// Shared files, albums and the gallery listings.
#include <fmt/format.h>

#include "base/src/log.h"
#include "core/src/storage/rows.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core {

namespace {

// SQLite's LIKE ignores ASCII case, so "IMAGE/png" passes as well. The outer brackets keep the ORs
// together when the condition is pasted after an AND; without them the group and media_cid tests
// would bind to the first LIKE alone. It needs messages under the alias m.
constexpr const char* kGalleryType =
    "(m.media_type LIKE 'image/%' OR m.media_type LIKE 'video/%' OR m.media_type LIKE 'audio/%')";
// The same three kinds for shared_files, which has its own column name and no alias. Both
// conditions have to accept the same kinds, or the two halves of the gallery would show different
// media.
constexpr const char* kSharedGalleryType =
    "(mime_type LIKE 'image/%' OR mime_type LIKE 'video/%' OR mime_type LIKE 'audio/%')";
// read_gallery_item reads these columns by position, and the shared_files half of the gallery
// union lines up with them one by one. A change in order or number has to be made in all three
// places.
constexpr const char* kGalleryColumns =
    "m.media_cid, m.media_filename, m.media_type, m.media_size, m.timestamp, m.group_id, m.sender_peer_id";

// A shorter string comes back whole, since substr at position 0 does not throw. Used to keep ids
// short in log lines.
std::string first16(std::string_view s) { return std::string(s.substr(0, 16)); }

// Drops the row count of an execute and keeps its error, for methods that report only success or
// failure. A statement that matched no row therefore counts as success.
StoreResult<void> done(StoreResult<std::int64_t> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Expects cid, filename, mime_type, size, added_at and album_id in that order. All six are read
// first, then the loop returns the first error in column order; only after it may the values be
// moved out.
StoreResult<SharedFile> read_shared_file(const Row& r) {
  auto cid = r.text(0);
  auto name = r.text(1);
  auto type = r.text(2);
  auto size = r.i64(3);
  auto added = r.i64(4);
  auto album = r.text(5);
  for (const StoreError* e :
       {cid ? nullptr : &cid.error(), name ? nullptr : &name.error(), type ? nullptr : &type.error(),
        size ? nullptr : &size.error(), added ? nullptr : &added.error(), album ? nullptr : &album.error()}) {
    if (e) return std::unexpected(*e);
  }
  return SharedFile{std::move(*cid), std::move(*name), std::move(*type), *size, *added, std::move(*album)};
}

// Reads rows of kGalleryColumns and also those of shared_files laid out the same way. For the
// latter the group place holds the album id and the sender is an empty blob. The sender's bytes
// leave here as hex text.
StoreResult<GalleryItem> read_gallery_item(const Row& r) {
  auto cid = r.text(0);
  auto name = r.text(1);
  auto type = r.text(2);
  auto size = r.i64(3);
  auto time = r.i64(4);
  auto group = r.text(5);
  auto sender = r.blob(6);
  for (const StoreError* e :
       {cid ? nullptr : &cid.error(), name ? nullptr : &name.error(), type ? nullptr : &type.error(),
        size ? nullptr : &size.error(), time ? nullptr : &time.error(), group ? nullptr : &group.error(),
        sender ? nullptr : &sender.error()}) {
    if (e) return std::unexpected(*e);
  }
  return GalleryItem{std::move(*cid), std::move(*name),  std::move(*type),   *size,
                     *time,           std::move(*group), hex_encode(*sender)};
}

// Runs a query whose first column is a number. A query error is passed on, while a result without
// a row counts as 0.
StoreResult<std::int64_t> single_count(Connection& c, const std::string& sql, auto... params) {
  auto n = c.query_one(
      sql, [](const Row& r) { return r.i64(0); }, params...);
  if (!n) return std::unexpected(n.error());
  return n->value_or(0);
}

}  // namespace

// Adds a shared file, or refreshes the one with this cid while keeping its added_at. An insert
// that replaced the row would give it a new date and move it to the top of its album. The first
// insert relies on cid being unique in the table.
StoreResult<void> SqliteStore::upsert_shared_file(std::string_view cid, std::string_view filename,
                                                  std::string_view mime_type, std::int64_t size,
                                                  std::string_view album_id) const {
  const auto now = now_unix();
  return write([&](Connection& c) -> StoreResult<void> {
    auto added = c.execute(
        "INSERT OR IGNORE INTO shared_files (cid, filename, mime_type, size, added_at, album_id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        cid, filename, mime_type, size, now, album_id);
    if (!added) return std::unexpected(added.error());
    // One row was inserted, so the file is new and complete. With 0 the cid was already there, and
    // the updates below take over.
    if (*added > 0) return {};
    // An empty album id means that the caller names no album, not that the file should leave its
    // album. A file in album A that is shared again with an empty id stays in A; set_file_album is
    // the way to take it out.
    if (!album_id.empty()) {
      return done(c.execute(
          "UPDATE shared_files SET filename = ?2, mime_type = ?3, size = ?4, album_id = ?5 WHERE cid = ?1",
          cid, filename, mime_type, size, album_id));
    }
    return done(c.execute("UPDATE shared_files SET filename = ?2, mime_type = ?3, size = ?4 WHERE cid = ?1",
                          cid, filename, mime_type, size));
  });
}

// Puts a file into an album, or takes it out when album_id is empty. A cid without a shared_files
// row gets one only when an album is named; taking an unknown file out of an album changes nothing
// and succeeds.
StoreResult<void> SqliteStore::set_file_album(std::string_view cid, std::string_view album_id) const {
  const auto now = now_unix();
  return write([&](Connection& c) -> StoreResult<void> {
    // SQLite counts the rows matched by the WHERE, even if the value stays the same. So 0 here
    // means that the cid has no row, not that the album was already set.
    auto changed = c.execute("UPDATE shared_files SET album_id = ?2 WHERE cid = ?1", cid, album_id);
    if (!changed) return std::unexpected(changed.error());
    if (*changed == 0 && !album_id.empty()) {
      // Group media put into an album becomes a shared file; the lookup only picks the
      // values it starts with.
      MediaInfo info{std::string(cid), "", 0};
      // Several messages may carry the same media; LIMIT 1 takes any one of them. If the lookup
      // fails or finds none, info keeps its first values: the cid as the name, an empty type and
      // size 0.
      auto found = c.query_one(
          "SELECT media_filename, media_type, media_size FROM messages WHERE media_cid = ?1 LIMIT 1",
          [](const Row& r) -> StoreResult<MediaInfo> {
            auto name = r.text(0);
            auto type = r.text(1);
            auto size = r.i64(2);
            // One unreadable column gives up the whole lookup, so the new row never mixes message
            // values with the starting ones.
            if (!name || !type || !size) return store_fail("unreadable media row");
            return MediaInfo{std::move(*name), std::move(*type), *size};
          },
          cid);
      // The outer test is for a query error, the inner one for a missing row.
      if (found && *found) info = std::move(**found);
      // The date is the time of this call, not that of the message, so the file comes first in an
      // album listed by added_at.
      auto ins = c.execute(
          "INSERT OR IGNORE INTO shared_files (cid, filename, mime_type, size, added_at, album_id) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          cid, info.filename, info.media_type, info.size, now, album_id);
      if (!ins) return std::unexpected(ins.error());
      log::info(kLogTarget, "[DB] set_file_album: created shared_files entry for message media cid={}",
                first16(cid));
    }
    // The count is that of the UPDATE, so it reads 0 when the row was created just above.
    log::info(kLogTarget, "[DB] set_file_album: cid={} album={} rows_changed={}", first16(cid),
              album_id.empty() ? std::string("(none)") : first16(album_id), *changed);
    return {};
  });
}

// Removes the shared_files row and the index row, but no message. The gallery queries join
// media_index, so messages with this cid also drop out of the gallery. If the first delete fails,
// the second is not tried.
StoreResult<void> SqliteStore::delete_shared_file(std::string_view cid) const {
  return write([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.execute("DELETE FROM shared_files WHERE cid = ?1", cid); !r)
      return std::unexpected(r.error());
    return done(c.execute("DELETE FROM media_index WHERE cid = ?1", cid));
  });
}

// Newest first by added_at, which upsert_shared_file leaves alone on a repeat, so sharing a file
// again does not reorder its album.
StoreResult<std::vector<SharedFile>> SqliteStore::list_album_files(std::string_view album_id) const {
  return read([&](Connection& c) {
    return c.query(
        "SELECT cid, filename, mime_type, size, added_at, album_id FROM shared_files "
        "WHERE album_id = ?1 ORDER BY added_at DESC",
        read_shared_file, album_id);
  });
}

// An id that already exists is replaced with a new created_at, which moves the album to the front
// of list_albums. rename_album changes the name and keeps the date.
StoreResult<void> SqliteStore::upsert_album(std::string_view album_id, std::string_view name) const {
  const auto now = now_unix();
  return write([&](Connection& c) {
    return done(c.execute("INSERT OR REPLACE INTO shared_albums (id, name, created_at) VALUES (?1, ?2, ?3)",
                          album_id, name, now));
  });
}

// An unknown id matches no row and still succeeds.
StoreResult<void> SqliteStore::rename_album(std::string_view album_id, std::string_view name) const {
  return write([&](Connection& c) {
    return done(c.execute("UPDATE shared_albums SET name = ?2 WHERE id = ?1", album_id, name));
  });
}

// The files are released first and stay shared without an album. If that step fails the album is
// kept, so no file is left pointing to an album that has just been deleted.
StoreResult<void> SqliteStore::delete_album(std::string_view album_id) const {
  return write([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.execute("UPDATE shared_files SET album_id = '' WHERE album_id = ?1", album_id); !r) {
      return std::unexpected(r.error());
    }
    return done(c.execute("DELETE FROM shared_albums WHERE id = ?1", album_id));
  });
}

StoreResult<std::vector<SharedAlbum>> SqliteStore::list_albums() const {
  return read([&](Connection& c) {
    return c.query("SELECT id, name, created_at FROM shared_albums ORDER BY created_at DESC",
                   [](const Row& r) -> StoreResult<SharedAlbum> {
                     auto id = r.text(0);
                     if (!id) return std::unexpected(id.error());
                     auto name = r.text(1);
                     if (!name) return std::unexpected(name.error());
                     auto created = r.i64(2);
                     if (!created) return std::unexpected(created.error());
                     return SharedAlbum{std::move(*id), std::move(*name), *created};
                   });
  });
}

// A page of the gallery, newest first: limit 20 with offset 40 gives items 41 to 60. With a group
// it lists only media from that group's messages; without one it joins shared files with message
// media. Message media needs a media_index row to appear.
StoreResult<std::vector<GalleryItem>> SqliteStore::list_gallery_media(std::int64_t limit, std::int64_t offset,
                                                                      std::string_view group_id) const {
  return read([&](Connection& c) {
    if (!group_id.empty()) {
      // Media posted several times in the group gives one row per cid, with the other columns
      // taken from one of its messages. The group is ?3 because limit and offset hold ?1 and ?2 in
      // both queries.
      return c.query(
          fmt::format("SELECT {} FROM messages m INNER JOIN media_index mi ON mi.cid = m.media_cid "
                      "WHERE m.media_cid != '' AND m.group_id = ?3 AND {} "
                      "GROUP BY m.media_cid ORDER BY m.timestamp DESC LIMIT ?1 OFFSET ?2",
                      kGalleryColumns, kGalleryType),
          read_gallery_item, limit, offset, group_id);
    }
    // Columns of a union match by position: added_at stands in for the timestamp and album_id for
    // the group. ORDER BY 5 sorts both halves by that fifth column. The NOT IN keeps a cid that is
    // both shared and posted from appearing twice; the shared row wins.
    return c.query(
        fmt::format(
            "SELECT cid, filename, mime_type, size, added_at, album_id, x'' AS sender_peer_id "
            "FROM shared_files WHERE {} "
            "UNION ALL "
            "SELECT * FROM (SELECT {} FROM messages m INNER JOIN media_index mi ON mi.cid = m.media_cid "
            "WHERE m.media_cid != '' AND {} AND m.media_cid NOT IN (SELECT cid FROM shared_files) "
            "GROUP BY m.media_cid) "
            "ORDER BY 5 DESC LIMIT ?1 OFFSET ?2",
            kSharedGalleryType, kGalleryColumns, kGalleryType),
        read_gallery_item, limit, offset);
  });
}

// Uses the same conditions as list_gallery_media, so the total fits its pages; a change to one has
// to be made in the other. With 3 shared files and 5 different message cids, 2 of them among the
// shared ones, the count is 3 + 3 = 6.
StoreResult<std::int64_t> SqliteStore::count_gallery_media(std::string_view group_id) const {
  return read([&](Connection& c) {
    if (!group_id.empty()) {
      return single_count(c,
                          fmt::format("SELECT COUNT(DISTINCT m.media_cid) FROM messages m "
                                      "INNER JOIN media_index mi ON mi.cid = m.media_cid "
                                      "WHERE m.media_cid != '' AND m.group_id = ?1 AND {}",
                                      kGalleryType),
                          group_id);
    }
    return single_count(c, fmt::format("SELECT (SELECT COUNT(*) FROM shared_files WHERE {}) + "
                                       "(SELECT COUNT(DISTINCT m.media_cid) FROM messages m "
                                       "INNER JOIN media_index mi ON mi.cid = m.media_cid "
                                       "WHERE m.media_cid != '' AND {} "
                                       "AND m.media_cid NOT IN (SELECT cid FROM shared_files))",
                                       kSharedGalleryType, kGalleryType));
  });
}

// Largest count first; groups without gallery media are absent rather than listed with 0. Media
// posted in two groups counts in both, so the sum can exceed the number of different cids.
StoreResult<std::vector<GroupCount>> SqliteStore::count_gallery_media_by_group() const {
  return read([&](Connection& c) {
    return c.query(fmt::format("SELECT m.group_id, COUNT(DISTINCT m.media_cid) FROM messages m "
                               "INNER JOIN media_index mi ON mi.cid = m.media_cid "
                               "WHERE m.media_cid != '' AND {} GROUP BY m.group_id ORDER BY 2 DESC",
                               kGalleryType),
                   [](const Row& r) -> StoreResult<GroupCount> {
                     auto g = r.text(0);
                     if (!g) return std::unexpected(g.error());
                     auto n = r.i64(1);
                     if (!n) return std::unexpected(n.error());
                     return GroupCount{std::move(*g), *n};
                   });
  });
}

}  // namespace qb::core
