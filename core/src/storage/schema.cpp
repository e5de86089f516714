/*
 * Brings a store's database to the current layout: create_base_schema runs the create-if-missing
 * batch, then migrate adds to or rewrites what an older file already holds. They must run in that
 * order, because the migrations read and alter tables that the first batch creates. Missing
 * columns are found by trying to prepare a query that names them, so no version number is kept for
 * them. The stored network generation is compared last; when it differs, the content tables are
 * emptied in one transaction before files on disk are removed.
 */
#include "core/src/storage/schema.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "base/src/log.h"

namespace qb::core::schema {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLog = "quillbeam::storage::sqlite_store";

// Shared by groups and directory so that both tables keep the same columns in the same order. A
// column added here reaches new files only, since CREATE TABLE IF NOT EXISTS leaves an existing
// table as it is.
#define QB_GROUP_COLUMNS                        \
  "id TEXT PRIMARY KEY,"                        \
  "name TEXT NOT NULL DEFAULT '',"              \
  "description TEXT NOT NULL DEFAULT '',"       \
  "avatar_cid TEXT NOT NULL DEFAULT '',"        \
  "creator_peer_id BLOB NOT NULL DEFAULT x'',"  \
  "created_at INTEGER NOT NULL DEFAULT 0,"      \
  "topic_ids TEXT NOT NULL DEFAULT '[]',"       \
  "tags TEXT NOT NULL DEFAULT '[]',"            \
  "member_count INTEGER NOT NULL DEFAULT 0,"    \
  "creator_name TEXT NOT NULL DEFAULT ''"

// Not the full layout even for a new file: thumb_data and the hls columns come from the probes in
// migrate, and whole_until from its own step there. An index here may name only columns that older
// files have too, because the batch stops at its first failing statement.
constexpr const char* kBaseSchema =
    "CREATE TABLE IF NOT EXISTS groups (" QB_GROUP_COLUMNS ");"
    "CREATE TABLE IF NOT EXISTS messages ("
    "id TEXT NOT NULL,"
    "group_id TEXT NOT NULL,"
    "sender_peer_id BLOB NOT NULL DEFAULT x'',"
    "sender_name TEXT NOT NULL DEFAULT '',"
    "timestamp INTEGER NOT NULL DEFAULT 0,"
    "text TEXT NOT NULL DEFAULT '',"
    "reply_to_id TEXT NOT NULL DEFAULT '',"
    "media_cid TEXT NOT NULL DEFAULT '',"
    "media_type TEXT NOT NULL DEFAULT '',"
    "media_filename TEXT NOT NULL DEFAULT '',"
    "media_size INTEGER NOT NULL DEFAULT 0,"
    "media_width INTEGER NOT NULL DEFAULT 0,"
    "media_height INTEGER NOT NULL DEFAULT 0,"
    "thumb_cid TEXT NOT NULL DEFAULT '',"
    "reshare_of_msg_id TEXT NOT NULL DEFAULT '',"
    "stored_seq INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY (group_id, id)"
    ") WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS idx_messages_media ON messages (media_cid) WHERE media_cid != '';"
    "CREATE INDEX IF NOT EXISTS idx_messages_sender_media ON messages (sender_peer_id) WHERE media_cid != '';"
    "CREATE TABLE IF NOT EXISTS directory (" QB_GROUP_COLUMNS ");"
    "CREATE TABLE IF NOT EXISTS peers (peer_id TEXT PRIMARY KEY, addrs_json TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS media_index (cid TEXT PRIMARY KEY, relative_path TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS shared_files ("
    "cid TEXT PRIMARY KEY,"
    "filename TEXT NOT NULL DEFAULT '',"
    "mime_type TEXT NOT NULL DEFAULT '',"
    "size INTEGER NOT NULL DEFAULT 0,"
    "added_at INTEGER NOT NULL DEFAULT 0,"
    "album_id TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS shared_albums ("
    "id TEXT PRIMARY KEY,"
    "name TEXT NOT NULL DEFAULT '',"
    "created_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS reputation ("
    "group_id TEXT NOT NULL,"
    "peer_id TEXT NOT NULL,"
    "score REAL NOT NULL DEFAULT 0.05,"
    "media_sent INTEGER NOT NULL DEFAULT 0,"
    "media_reported INTEGER NOT NULL DEFAULT 0,"
    "reports_made INTEGER NOT NULL DEFAULT 0,"
    "reports_validated INTEGER NOT NULL DEFAULT 0,"
    "reports_unfounded INTEGER NOT NULL DEFAULT 0,"
    "first_seen INTEGER NOT NULL DEFAULT 0,"
    "last_active INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY (group_id, peer_id));"
    "CREATE TABLE IF NOT EXISTS global_reputation ("
    "peer_id TEXT PRIMARY KEY,"
    "global_score REAL NOT NULL DEFAULT 0.05,"
    "groups_active INTEGER NOT NULL DEFAULT 0,"
    "last_updated INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS reports ("
    "id TEXT PRIMARY KEY,"
    "message_id TEXT NOT NULL,"
    "group_id TEXT NOT NULL,"
    "reporter_peer_id TEXT NOT NULL,"
    "reporter_score REAL NOT NULL DEFAULT 0.0,"
    "reason TEXT NOT NULL DEFAULT '',"
    "timestamp INTEGER NOT NULL DEFAULT 0,"
    "signature BLOB NOT NULL DEFAULT x'');"
    "CREATE INDEX IF NOT EXISTS idx_reports_message ON reports (group_id, message_id);"
    "CREATE TABLE IF NOT EXISTS likes ("
    "id TEXT PRIMARY KEY,"
    "message_id TEXT NOT NULL,"
    "group_id TEXT NOT NULL,"
    "voter_peer_id TEXT NOT NULL,"
    "voter_score REAL NOT NULL DEFAULT 0.0,"
    "timestamp INTEGER NOT NULL DEFAULT 0,"
    "signature BLOB NOT NULL DEFAULT x'');"
    "CREATE INDEX IF NOT EXISTS idx_likes_message ON likes (group_id, message_id);"
    "CREATE TABLE IF NOT EXISTS tombstones ("
    "message_id TEXT NOT NULL,"
    "group_id TEXT NOT NULL,"
    "weighted_report_sum REAL NOT NULL DEFAULT 0.0,"
    "hidden_at INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY (group_id, message_id));"
    "CREATE INDEX IF NOT EXISTS idx_likes_timestamp ON likes (group_id, timestamp);"
    "CREATE INDEX IF NOT EXISTS idx_likes_voter ON likes (group_id, voter_peer_id);"
    "CREATE INDEX IF NOT EXISTS idx_reports_timestamp ON reports (group_id, timestamp);"
    "CREATE TABLE IF NOT EXISTS blocked_hashes ("
    "hash TEXT NOT NULL,"
    "hash_type TEXT NOT NULL DEFAULT 'sha256',"
    "category TEXT NOT NULL DEFAULT '',"
    "source TEXT NOT NULL DEFAULT '',"
    "added_at INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY (hash, hash_type));"
    "CREATE TABLE IF NOT EXISTS blocked_events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "cid TEXT NOT NULL DEFAULT '',"
    "hash_matched TEXT NOT NULL DEFAULT '',"
    "hash_type TEXT NOT NULL DEFAULT 'sha256',"
    "category TEXT NOT NULL DEFAULT '',"
    "source_context TEXT NOT NULL DEFAULT '',"
    "blocked_at INTEGER NOT NULL DEFAULT 0);";

#undef QB_GROUP_COLUMNS

// The probe is only compiled, never stepped: SQLite refuses to prepare a query naming an unknown
// column, so the schema itself tells whether the change has been made.
struct ColumnProbe {
  const char* probe;
  const char* change;
};

// One column stands for its whole group: if media_width exists, media_height is taken to exist as
// well. Each added NOT NULL column carries a default, which SQLite demands when it adds such a
// column to an existing table.
constexpr ColumnProbe kMessageProbes[] = {
    {"SELECT media_width FROM messages LIMIT 0",
     "ALTER TABLE messages ADD COLUMN media_width INTEGER NOT NULL DEFAULT 0;"
     "ALTER TABLE messages ADD COLUMN media_height INTEGER NOT NULL DEFAULT 0;"},
    {"SELECT thumb_cid FROM messages LIMIT 0",
     "ALTER TABLE messages ADD COLUMN thumb_cid TEXT NOT NULL DEFAULT '';"},
    {"SELECT thumb_data FROM messages LIMIT 0",
     "ALTER TABLE messages ADD COLUMN thumb_data BLOB NOT NULL DEFAULT x'';"},
    {"SELECT hls_manifest FROM messages LIMIT 0",
     "ALTER TABLE messages ADD COLUMN hls_manifest TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE messages ADD COLUMN hls_init_cid TEXT NOT NULL DEFAULT '';"
     "ALTER TABLE messages ADD COLUMN hls_segment_cids TEXT NOT NULL DEFAULT '';"},
    {"SELECT reshare_of_msg_id FROM messages LIMIT 0",
     "ALTER TABLE messages ADD COLUMN reshare_of_msg_id TEXT NOT NULL DEFAULT '';"},
};

// The order in which this node stored its messages breaks ties of the whole-second
// timestamps. The table has no rowid, so each row takes the next number of its own column
// when it is inserted, whoever inserts it; an upsert that updates keeps the number.
constexpr const char* kStoredOrderProbe = "SELECT stored_seq FROM messages LIMIT 0";
// Rows stored before the column existed are numbered in the order the node listed them.
constexpr const char* kStoredOrderColumn =
    "ALTER TABLE messages ADD COLUMN stored_seq INTEGER NOT NULL DEFAULT 0;"
    "UPDATE messages SET stored_seq = o.n FROM "
    "(SELECT group_id, id, ROW_NUMBER() OVER (ORDER BY timestamp, id, group_id) AS n FROM messages) AS o "
    "WHERE messages.group_id = o.group_id AND messages.id = o.id;";
// Needs the stored_seq column, so it runs after the column step. The trigger fires for rows that
// arrive with 0: with 41 as the highest number the new row gets 42, and in an empty table the row
// sees its own 0 and gets 1. A row inserted with a nonzero number keeps it. The index on
// stored_seq lets MAX be found without a scan.
constexpr const char* kStoredOrder =
    "CREATE INDEX IF NOT EXISTS idx_messages_stored_seq ON messages (stored_seq);"
    "CREATE INDEX IF NOT EXISTS idx_messages_group_order ON messages (group_id, timestamp, stored_seq);"
    "DROP INDEX IF EXISTS idx_messages_group_ts;"
    "CREATE TRIGGER IF NOT EXISTS messages_stored_seq AFTER INSERT ON messages WHEN NEW.stored_seq = 0 "
    "BEGIN UPDATE messages SET stored_seq = (SELECT COALESCE(MAX(stored_seq), 0) + 1 FROM messages) "
    "WHERE group_id = NEW.group_id AND id = NEW.id; END;";

// How far each group's history is known to be whole: the cursor its delta syncs start at.
// Stores from before the mark start where their delta syncs started, at each joined group's
// newest message.
constexpr const char* kWholeHistoryProbe = "SELECT whole_until FROM group_sync_state LIMIT 0";
// The column has no default, so a group without messages keeps NULL or has no row at all. For a
// joined group with messages at 100 and 250 the mark becomes 250. The upsert changes only
// whole_until, so an existing row keeps its full_history_synced value.
constexpr const char* kWholeHistoryColumn =
    "ALTER TABLE group_sync_state ADD COLUMN whole_until INTEGER;"
    "INSERT INTO group_sync_state (group_id, whole_until) "
    "SELECT group_id, MAX(timestamp) FROM messages WHERE group_id IN (SELECT id FROM groups) "
    "GROUP BY group_id "
    "ON CONFLICT(group_id) DO UPDATE SET whole_until = excluded.whole_until;";

// group_sync_state is created without whole_until, so a new file takes the same ALTER path as an
// old one. These tables must exist before that step, whose ALTER would otherwise fail.
constexpr const char* kStatsTables =
    "CREATE TABLE IF NOT EXISTS group_stats ("
    "group_id TEXT PRIMARY KEY,"
    "message_count INTEGER NOT NULL DEFAULT 0,"
    "total_size INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS group_sync_state ("
    "group_id TEXT PRIMARY KEY,"
    "full_history_synced INTEGER NOT NULL DEFAULT 0);";

// Must run after the rename of stash_fragments: created earlier, the empty table would occupy the
// new name and the old rows would stay behind.
constexpr const char* kFragmentTable =
    "CREATE TABLE IF NOT EXISTS vessa_fragments ("
    "cid TEXT PRIMARY KEY,"
    "mime_type TEXT NOT NULL DEFAULT 'application/octet-stream',"
    "size INTEGER NOT NULL DEFAULT 0,"
    "stored_at INTEGER NOT NULL DEFAULT 0,"
    "last_served_at INTEGER NOT NULL DEFAULT 0,"
    "hit_count INTEGER NOT NULL DEFAULT 0,"
    "shard_prefix TEXT NOT NULL DEFAULT '',"
    "shard_bits INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS idx_vessa_lru ON vessa_fragments (last_served_at);"
    "CREATE INDEX IF NOT EXISTS idx_vessa_shard ON vessa_fragments (shard_prefix);"
    "CREATE INDEX IF NOT EXISTS idx_vessa_stored ON vessa_fragments (stored_at);";

// The primary key leads with peer_id and so cannot serve a search by cid alone; the extra index
// does.
constexpr const char* kConfirmationTable =
    "CREATE TABLE IF NOT EXISTS vessa_confirmations ("
    "peer_id TEXT NOT NULL,"
    "cid TEXT NOT NULL,"
    "last_confirmed INTEGER NOT NULL DEFAULT 0,"
    "PRIMARY KEY (peer_id, cid));"
    "CREATE INDEX IF NOT EXISTS idx_vessa_conf_cid ON vessa_confirmations (cid);";

// The config rows stay, apart from the generation stamp, because the folder settings are read
// after the reset; blocked_hashes stays too. The '3' must equal kNetworkGeneration, or every open
// would find a mismatch and empty the store again. The batch names tables from the later migration
// steps, so it can run only once those exist.
constexpr const char* kResetBatch =
    "DELETE FROM groups;"
    "DELETE FROM messages;"
    "DELETE FROM directory;"
    "DELETE FROM peers;"
    "DELETE FROM media_index;"
    "DELETE FROM shared_files;"
    "DELETE FROM shared_albums;"
    "DELETE FROM tombstones;"
    "DELETE FROM reports;"
    "DELETE FROM likes;"
    "DELETE FROM reputation;"
    "DELETE FROM global_reputation;"
    "DELETE FROM group_stats;"
    "DELETE FROM group_sync_state;"
    "DELETE FROM vessa_fragments;"
    "DELETE FROM blocked_events;"
    "INSERT OR REPLACE INTO config (key, value) VALUES ('network_version', '3');";

constexpr const char* kPeerBooks[] = {
    "bootstrap_nodes.txt", "bootstrap_known_alive.txt", "known_peers.txt", "hubra_nodes.txt",
    "pinner_nodes.txt",    "vessa_registry.json",       "peer_filter_v2.done",
};

// A failed query counts as "no such table", the same as an empty result. The type filter keeps an
// index or a view of that name from matching.
bool table_exists(Connection& c, const char* name) {
  auto r = c.query_one(
      "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1",
      [](const Row& row) { return row.i64(0); }, name);
  return r && r->has_value();
}

// A failed read, a missing key and a value that is not TEXT all come back as none, so callers
// cannot tell them apart.
std::optional<std::string> read_setting(Connection& c, const char* key) {
  auto r = c.query_one("SELECT value FROM config WHERE key = ?1", [](const Row& row) { return row.text(0); },
                       key);
  if (!r || !*r) return std::nullopt;
  return **r;
}

// True for empty text, so callers check the length themselves. Both letter cases pass. The
// unsigned char parameter matters: isxdigit is undefined for negative values, which a plain char
// can hold for non-ASCII bytes.
bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// A content file, its side file or a partial download: "<cid>", "<cid>.mime",
// "<cid>.part", "<cid>.partmeta".
bool is_content_file_name(const std::string& name) {
  // The length is tested first so that the 64-character prefix is complete. 64 hex digits followed
  // by ".part" match; 65 hex digits do not, because the last one is left over as an unknown
  // suffix.
  if (name.size() < 64 || !is_hex(std::string_view(name).substr(0, 64))) return false;
  auto rest = std::string_view(name).substr(64);
  return rest.empty() || rest == ".mime" || rest == ".part" || rest == ".partmeta";
}

// Subfolders the stores create: thumbnails, shared blobs, the default storage-role folder,
// and the storage role's two-character shard folders.
bool is_store_folder_name(const std::string& name) {
  // "3f" passes as a shard folder, "zz" and "3f0" do not.
  if (name == "_fragments" || name == "_shared" || name == "vessa") return true;
  return name.size() == 2 && is_hex(name);
}

// A new column and the values its old rows take land together or not at all; a store
// that cannot take them is not opened.
StoreResult<void> add_column_once(Connection& c, const char* probe, const char* change, const char* what) {
  // On later opens this is the only work done. A prepare that fails for another reason also counts
  // as a missing column; the change then has to succeed or the error is returned.
  if (c.can_prepare(probe)) return {};
  log::info(kLog, "[MIGRATION] {}", what);
  // IMMEDIATE takes the write lock here, so a busy database fails before anything is changed.
  if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return b;
  // exec stops at the first failing statement and leaves the transaction open, perhaps with the
  // column already added. The rollback removes it, so the probe fails again at the next open and
  // the whole change is repeated.
  if (auto r = c.exec(change); !r) {
    (void)c.exec("ROLLBACK");
    return r;
  }
  // A COMMIT can fail and leave the transaction open, which would make a later BEGIN fail. The
  // error was copied before the rollback, so the caller sees the original cause.
  if (auto r = c.exec("COMMIT"); !r) {
    (void)c.exec("ROLLBACK");
    return r;
  }
  return {};
}

// Every message listing orders by the stored order.
StoreResult<void> stored_order(Connection& c) {
  if (auto r = add_column_once(c, kStoredOrderProbe, kStoredOrderColumn,
                               "numbering stored messages in their listed order");
      !r)
    return r;
  // Runs on every open; its statements have no effect on what is already in place.
  return c.exec(kStoredOrder);
}

StoreResult<void> network_generation_check(Connection& c, const fs::path& dir) {
  auto current = c.query_one("SELECT value FROM config WHERE key = 'network_version'",
                             [](const Row& row) { return row.text(0); });
  // A failed read fails the open: resetting on a transient error would wipe a healthy node.
  if (!current) return std::unexpected(current.error());
  // A missing row does not match either, so a new database goes through the reset once and gets
  // its stamp that way.
  if (*current && **current == kNetworkGeneration) return {};

  log::info(kLog, "[MIGRATION] Upgrading to network v3 — clearing previous-generation content + peer books");
  // One transaction, so the files below are removed only once the tables are really empty;
  // a failed batch leaves everything in place and the next open tries again.
  if (!c.exec("BEGIN")) return {};
  // COMMIT is tried only when the whole batch succeeded. The stamp is part of the batch, so a
  // rollback brings back the old one together with the rows. VACUUM follows the commit because
  // SQLite refuses it inside a transaction.
  if (!c.exec(kResetBatch) || !c.exec("COMMIT")) {
    (void)c.exec("ROLLBACK");
    return {};
  }
  (void)c.exec("VACUUM;");

  std::error_code ec;
  // For "/data/store" the data directory is "/data". A bare relative name has no parent, and then
  // only the configured folders below are cleared. A trailing slash in `dir` would make the store
  // folder its own parent.
  if (dir.has_parent_path()) {
    const fs::path data_dir = dir.parent_path();
    for (const char* name : kPeerBooks) fs::remove(data_dir / name, ec);
    const fs::path media = data_dir / "media";
    // Emptied by removing and recreating it; a folder that did not exist is not created.
    if (fs::exists(media, ec)) {
      fs::remove_all(media, ec);
      fs::create_directories(media, ec);
    }
  }
  // Configured folders may hold unrelated files, so they are cleaned by name, unlike the media
  // folder, which goes as a whole.
  for (const char* key : {"media:custom_path", "vessa:custom_path"}) {
    auto folder = read_setting(c, key);
    if (folder && !folder->empty()) clear_generation_content(*folder);
  }
  return {};
}

}  // namespace

void clear_generation_content(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  // Paths are collected first, since the standard leaves open whether a running directory
  // iteration notices entries removed meanwhile.
  std::vector<fs::path> doomed;
  // If advancing fails, the scan ends there and the entries found so far are still removed.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code tec;
    // A link to a directory is treated as a file: one called "3f" stays, and one with a content
    // file's name is removed without touching its target.
    bool dir = it->is_directory(tec) && !it->is_symlink(tec);
    if (dir ? is_store_folder_name(name) : is_content_file_name(name)) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) fs::remove_all(p, ec);
}

StoreResult<void> create_base_schema(Connection& c) { return c.exec(kBaseSchema); }

// The order of the steps matters: the statistics tables come before their added column, the rename
// before the fragment table, and the reset last. Unless a step discards its result, a failure ends
// the migration and is returned.
StoreResult<void> migrate(Connection& c, const fs::path& dir) {
  // 1. Newer message columns, added only when their probe cannot be prepared.
  for (const auto& p : kMessageProbes) {
    // A failure is ignored here, and the probe tries the change again at the next open.
    if (!c.can_prepare(p.probe)) (void)c.exec(p.change);
  }
  // The stored order of messages, with its indexes.
  if (auto r = stored_order(c); !r) return r;
  // 2. Reputation floor (every open).
  (void)c.execute("UPDATE reputation SET score = ?1 WHERE score <= 0.05", 0.5);
  // 3. Legacy tables.
  if (auto r = c.exec("DROP TABLE IF EXISTS old_cloud_refs; DROP TABLE IF EXISTS old_cloud_confirmed;"); !r)
    return r;
  // 4. Statistics tables.
  if (auto r = c.exec(kStatsTables); !r) return r;
  if (auto r = add_column_once(c, kWholeHistoryProbe, kWholeHistoryColumn,
                               "marking each joined group's history whole up to its newest message");
      !r)
    return r;
  // 5. The fragment table's older name.
  bool old_exists = table_exists(c, "stash_fragments");
  bool new_exists = table_exists(c, "vessa_fragments");
  // With both tables present nothing is renamed or merged, and the old one stays as it is.
  if (old_exists && !new_exists) {
    log::info(kLog, "[MIGRATION] renaming stash_fragments → vessa_fragments");
    // SQLite keeps a renamed table's indexes under their old names, so they are dropped here and
    // made again under the new names by the fragment batch.
    if (auto r = c.exec(
            "ALTER TABLE stash_fragments RENAME TO vessa_fragments;"
            "DROP INDEX IF EXISTS idx_stash_lru;"
            "DROP INDEX IF EXISTS idx_stash_shard;"
            "DROP INDEX IF EXISTS idx_stash_stored;");
        !r)
      return r;
  }
  // 6. Storage-role tables.
  if (auto r = c.exec(kFragmentTable); !r) return r;
  if (auto r = c.exec(kConfirmationTable); !r) return r;
  // 7. Network generation.
  return network_generation_check(c, dir);
}

}  // namespace qb::core::schema
