/*
 * Moves the data of an older on-disk store into SQLite once, then sets the old files aside.
 * import_previous_store decides whether there is anything to do, opens the old store through the
 * given opener and runs copy_everything inside one SQL transaction. Groups and messages are
 * decoded from records, while peers, media index and settings are copied as text; an entry that
 * cannot be read or decoded is skipped so that it does not stop the rest. The old files are moved
 * only after the commit and after the old store is closed, so a failed import leaves them for
 * another try.
 */
#include "core/src/storage/legacy_import.h"

#include <fmt/format.h>

#include "base/src/log.h"
#include "core/src/storage/rows.h"
#include "core/src/storage/sqlite_store.h"
#include "core/src/wire/gossip.h"

namespace qb::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kImportLog = SqliteStore::kLogTarget;

// Text with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal subpart).
std::string lossy_utf8(ByteSpan s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t len = 0;
    // The range allowed for the second byte; later bytes always use 80 to BF. The lead bytes E0,
    // ED, F0 and F4 narrow it to shut out overlong forms, surrogates and values above U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // No sequence can start with this byte: a stray continuation byte, C0, C1, or F5 and above. It
    // is replaced alone and reading goes on at the next byte.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // k counts the bytes that fit so far and stops at a wrong byte or at the end of the input. For
    // E2 82 41 it stops at 2: the first two bytes become one U+FFFD, and 41 is then read afresh as
    // "A".
    std::size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
      const std::uint8_t b = s[i + k];
      const std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
    }
    if (k == len) {
      out.append(reinterpret_cast<const char*>(&s[i]), len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    // The byte that broke the sequence is not skipped, as it may start a character of its own. k
    // is at least 1, so the loop always moves on.
    i += k;
  }
  return out;
}

// The previous store kept records in the shared protocol-buffer form.
std::optional<ChatMessage> decode_message(ByteSpan data) {
  auto m = decode_record<ChatMessage>(data);
  if (!m) return std::nullopt;
  return std::move(*m);
}

std::optional<Group> decode_group(ByteSpan data) {
  auto g = decode_record<Group>(data);
  if (!g) return std::nullopt;
  return std::move(*g);
}

// Sets out only on success, and the tree it held before is released then. A false result lets the
// caller skip a tree that cannot be opened.
bool tree_opened(LegacyStore& legacy, std::string_view name, std::unique_ptr<LegacyTree>& out) {
  auto t = legacy.open_tree(as_bytes(name));
  if (!t) return false;
  out = std::move(*t);
  return true;
}

// Visits the readable entries of a tree; entries the store could not read are skipped.
void each_entry(LegacyTree& tree, const std::function<void(const LegacyEntry&)>& fn) {
  tree.walk([&](std::expected<LegacyEntry, std::string> e) {
    if (e) fn(*e);
  });
}

// Fills groups or directory, which share one column layout. The table name goes into the SQL text,
// so it must be a fixed word. The result of each insert is ignored: one bad row is lost, not the
// whole import.
void migrate_group_tree(Connection& c, LegacyTree& tree, std::string_view table) {
  const auto sql =
      fmt::format("INSERT OR REPLACE INTO {} ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)", table,
                  rows::kGroupColumns);
  each_entry(tree, [&](const LegacyEntry& e) {
    auto g = decode_group(e.value);
    if (!g) return;
    // A list that cannot be encoded is stored as empty text, so the group itself is still kept.
    auto topics = rows::json_list(g->topic_ids);
    auto tags = rows::json_list(g->tags);
    (void)c.execute(sql, g->id, g->name, g->description, g->avatar_cid, g->creator_peer_id, g->created_at,
                    topics.value_or(""), tags.value_or(""), g->member_count, g->creator_name);
  });
}

// The group of a message comes from the record itself, not from the name of the tree that holds
// it.
void migrate_message_tree(Connection& c, LegacyTree& tree) {
  each_entry(tree, [&](const LegacyEntry& e) {
    auto m = decode_message(e.value);
    if (!m) return;
    // Thumbnail, streaming and re-share fields are newer than the previous store's rows.
    (void)c.execute(
        "INSERT OR REPLACE INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text, "
        "reply_to_id, media_cid, media_type, media_filename, media_size, media_width, media_height) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        m->id, m->group_id, m->sender_peer_id, m->sender_name, m->timestamp, m->text, m->reply_to_id,
        m->media_cid, m->media_type, m->media_filename, m->media_size, m->media_width, m->media_height);
  });
}

// A relative path that stays below its root: no root name, no "..", not empty.
bool is_contained(const fs::path& p) {
  // "ab/cd.jpg" passes, while "/ab", "../ab" and an empty path do not. "a/../b" is refused too,
  // although it would end below the root: the check looks at the parts and does not resolve them.
  if (p.empty() || p.has_root_path()) return false;
  for (const auto& part : p) {
    if (part == "..") return false;
  }
  return true;
}

// The media root the previous store's files lie under: the custom media folder when the
// previous settings or the current ones name one, else the data directory's media folder.
fs::path media_root(Connection& c, LegacyStore& legacy, const fs::path& data_dir) {
  // The old settings come first because they have not been copied yet: copy_everything brings the
  // default tree into config only after the media index.
  std::string custom;
  each_entry(legacy.default_tree(), [&](const LegacyEntry& e) {
    if (lossy_utf8(e.key) == "media:custom_path") custom = lossy_utf8(e.value);
  });
  if (custom.empty()) {
    auto v = c.query_one("SELECT value FROM config WHERE key = 'media:custom_path'",
                         [](const Row& r) { return r.text(0); });
    if (v && *v) custom = **v;
  }
  return custom.empty() ? data_dir / "media" : fs::path(custom);
}

// Begins the transaction and, if all goes well, commits it; on an error the caller has to roll
// back. Errors of single rows are dropped, so only a failed begin, version row or commit makes the
// import fail. A missing tree is no error.
StoreResult<void> copy_everything(Connection& c, LegacyStore& legacy, const fs::path& data_dir) {
  if (auto b = c.exec("BEGIN TRANSACTION;"); !b) return b;

  std::unique_ptr<LegacyTree> tree;
  if (tree_opened(legacy, "groups", tree)) {
    migrate_group_tree(c, *tree, "groups");
    log::info(kImportLog, "Migrated groups tree");
  }

  for (const auto& raw : legacy.tree_names()) {
    const auto name = lossy_utf8(raw);
    if (!name.starts_with("msg:")) continue;
    // Opens with the raw name, since the cleaned text may differ from it when the name has invalid
    // UTF-8.
    auto t = legacy.open_tree(raw);
    if (!t) continue;
    migrate_message_tree(c, **t);
    log::info(kImportLog, "Migrated message tree: {}", name);
  }

  if (tree_opened(legacy, "directory", tree)) {
    migrate_group_tree(c, *tree, "directory");
    log::info(kImportLog, "Migrated directory tree");
  }

  if (tree_opened(legacy, "peers", tree)) {
    each_entry(*tree, [&](const LegacyEntry& e) {
      (void)c.execute("INSERT OR REPLACE INTO peers (peer_id, addrs_json) VALUES (?1, ?2)", lossy_utf8(e.key),
                      lossy_utf8(e.value));
    });
    log::info(kImportLog, "Migrated peers tree");
  }

  if (tree_opened(legacy, "media_index", tree)) {
    const fs::path root = media_root(c, legacy, data_dir);
    each_entry(*tree, [&](const LegacyEntry& e) {
      // An index row for a file that is not there would send lookups to a missing file.
      const auto rel = lossy_utf8(e.value);
      const fs::path p(rel);
      // With an error code the file check does not throw; a path that cannot be examined counts as
      // missing and is skipped.
      std::error_code ec;
      if (!is_contained(p) || !fs::is_regular_file(root / p, ec)) return;
      (void)c.execute("INSERT OR REPLACE INTO media_index (cid, relative_path) VALUES (?1, ?2)",
                      lossy_utf8(e.key), rel);
    });
    log::info(kImportLog, "Migrated media_index tree");
  }

  each_entry(legacy.default_tree(), [&](const LegacyEntry& e) {
    const auto key = lossy_utf8(e.key);
    // The network generation is this store's own; an old value would wipe the import.
    if (key == "network_version") return;
    (void)c.execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key, lossy_utf8(e.value));
  });
  log::info(kImportLog, "Migrated config (default tree)");

  // Written in the same transaction as the data, so the version row cannot outlast a rolled back
  // import.
  if (auto m = c.exec("INSERT OR REPLACE INTO config (key, value) VALUES ('_schema_version', '1');"); !m)
    return m;
  return c.exec("COMMIT;");
}

// Runs after the import has been committed, so trouble here is at most logged and never turns the
// import into a failure.
void move_to_backup(const fs::path& dir) {
  // The backup folder lies beside dir, or inside it when dir has no parent; in that case the loop
  // below must pass over the folder itself.
  const fs::path backup =
      dir.has_parent_path() ? dir.parent_path() / kLegacyBackupFolder : dir / kLegacyBackupFolder;
  std::error_code ec;
  // An existing backup is left as it is, and the old files then stay where they are.
  if (fs::exists(backup, ec)) return;
  fs::create_directories(backup, ec);
  if (ec) {
    log::warn(kImportLog, "[MIGRATION] Cannot create the backup folder for the previous store: {}",
              ec.message());
    return;
  }
  // The names are collected before anything is moved, because it is not defined whether a
  // directory iterator notices changes made while it runs.
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  for (const auto& entry : entries) {
    const auto name = lossy_utf8(as_bytes(entry.filename().string()));
    // The SQLite database is in use, so it must stay. The prefix test also covers its side files,
    // such as those ending in -wal and -shm.
    if (name.starts_with("quillbeam.db") || entry.filename() == backup.filename()) continue;
    // An entry that cannot be moved stays in place and the others still go.
    std::error_code rename_ec;
    fs::rename(entry, backup / entry.filename(), rename_ec);
  }
  log::info(kImportLog, "[MIGRATION] Previous store backed up to \"{}\"", backup.string());
}

}  // namespace

// Call it with the SQLite store already open and its config table in place. It succeeds without
// copying when there is no old store, when the schema version is already set, or when there is no
// opener.
StoreResult<void> import_previous_store(const SqliteStore& store, const fs::path& dir,
                                        const LegacyStoreOpener& opener) {
  std::error_code ec;
  if (!fs::exists(dir / kLegacyStoreMarkerFile, ec)) return {};

  auto marked = store.write([](Connection& c) {
    return c.query_one(
        "SELECT 1 FROM config WHERE key = ?1 LIMIT 1", [](const Row&) -> StoreResult<int> { return 1; },
        kSchemaVersionKey);
  });
  if (!marked) return std::unexpected(marked.error());
  // With the version set, a second import is ruled out; its INSERT OR REPLACE statements would put
  // old records over newer ones.
  if (marked->has_value()) return {};

  // No version row is written here, so a later run that has an opener can still do the import.
  if (!opener) {
    log::warn(kImportLog,
              "[MIGRATION] A previous store is present but this build cannot read it; it is left in place");
    return {};
  }

  log::info(kImportLog, "[MIGRATION] Migrating the previous store's data to SQLite");
  auto legacy = opener(dir);
  if (!legacy) {
    return std::unexpected(
        StoreError(legacy.error()).with_context("Cannot open the previous store for migration"));
  }
  // The default media folder is looked for beside dir, in its parent; a dir without a parent
  // serves as the data directory itself.
  const fs::path data_dir = dir.has_parent_path() ? dir.parent_path() : dir;
  auto copied = store.write([&](Connection& c) -> StoreResult<void> {
    auto r = copy_everything(c, **legacy, data_dir);
    // The rollback runs on the connection that began the transaction. Its own result is ignored,
    // because the caller needs the error that stopped the copy.
    if (!r) (void)c.exec("ROLLBACK;");
    return r;
  });
  (*legacy)->close();
  // A failed copy ends here, before any file is moved, so the next start finds the old store where
  // it was.
  if (!copied) return copied;

  move_to_backup(dir);
  log::info(kImportLog, "[MIGRATION] Migration to SQLite complete");
  return {};
}

}  // namespace qb::core
