// Groups and directory: the joined groups, the public directory, placeholder names.
#include <fmt/format.h>

#include "core/src/storage/rows.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core {

namespace {

// A name given to a group stored before its own record was known.
bool is_placeholder_name(std::string_view name) {
  // The limit counts bytes and includes the prefix of 6. "group_" with 13 more bytes has 19 and is
  // a placeholder; with 14 more it has 20 and is taken as a real name.
  return (name.starts_with("grupo_") || name.starts_with("group_")) && name.size() < 20;
}

// The verb and table are pasted into the SQL text, so they must be fixed words from the code and
// never outside input. The group's own values are bound. Their order has to follow
// rows::kGroupColumns, with one placeholder for each of the ten columns.
StoreResult<void> write_group_row(Connection& c, std::string_view verb, std::string_view table,
                                  const Group& g) {
  // Both lists are encoded before the statement runs, so a failure here writes nothing.
  auto topics = rows::json_list(g.topic_ids);
  if (!topics) return std::unexpected(topics.error());
  auto tags = rows::json_list(g.tags);
  if (!tags) return std::unexpected(tags.error());
  auto sql = fmt::format("{} INTO {} ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)", verb, table,
                         rows::kGroupColumns);
  auto r = c.execute(sql, g.id, g.name, g.description, g.avatar_cid, g.creator_peer_id, g.created_at, *topics,
                     *tags, g.member_count, g.creator_name);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

// Replaces the whole row of a known id, so the caller has to pass a complete group; fields left
// empty overwrite stored ones.
StoreResult<void> SqliteStore::upsert_group(const Group& group) const {
  return write([&](Connection& c) { return write_group_row(c, "INSERT OR REPLACE", "groups", group); });
}

StoreResult<std::optional<Group>> SqliteStore::get_group(std::string_view group_id) const {
  return read([&](Connection& c) {
    return c.query_one(fmt::format("SELECT {} FROM groups WHERE id = ?1", rows::kGroupColumns),
                       rows::read_group, group_id);
  });
}

StoreResult<std::vector<Group>> SqliteStore::list_groups() const {
  return read([&](Connection& c) {
    return c.query(fmt::format("SELECT {} FROM groups", rows::kGroupColumns), rows::read_group);
  });
}

// Has three outcomes: an error, no value for an unknown group, or the creator's id as raw bytes.
StoreResult<std::optional<Bytes>> SqliteStore::get_group_creator(std::string_view group_id) const {
  return read([&](Connection& c) {
    return c.query_one(
        "SELECT creator_peer_id FROM groups WHERE id = ?1", [](const Row& r) { return r.blob(0); }, group_id);
  });
}

// Removes the group from the joined ones but keeps its messages, directory entry and other
// records; purge_group is the one that clears those. Both steps share a transaction, so the row
// cannot go while the old sync mark stays.
StoreResult<void> SqliteStore::delete_group_row(std::string_view group_id) const {
  return transaction([&](Connection& c) -> StoreResult<void> {
    if (auto r = c.execute("DELETE FROM groups WHERE id = ?1", group_id); !r)
      return std::unexpected(r.error());
    // Only this mark is cleared; the rest of the group's sync row stays.
    if (auto r = c.execute("UPDATE group_sync_state SET whole_until = NULL WHERE group_id = ?1", group_id);
        !r)
      return std::unexpected(r.error());
    return {};
  });
}

StoreResult<void> SqliteStore::purge_group(std::string_view group_id) const {
  // Each statement takes the group id as its only parameter, which lets one loop run them all. The
  // groups and directory tables hold it in id, the others in group_id. A new table with rows per
  // group needs its own line here. Shared files and the media index are not touched.
  static constexpr const char* kDeletes[] = {"DELETE FROM messages WHERE group_id = ?1",
                                             "DELETE FROM groups WHERE id = ?1",
                                             "DELETE FROM directory WHERE id = ?1",
                                             "DELETE FROM reports WHERE group_id = ?1",
                                             "DELETE FROM likes WHERE group_id = ?1",
                                             "DELETE FROM tombstones WHERE group_id = ?1",
                                             "DELETE FROM reputation WHERE group_id = ?1",
                                             "DELETE FROM group_stats WHERE group_id = ?1",
                                             "DELETE FROM group_sync_state WHERE group_id = ?1"};
  // All or nothing: a group half purged would keep messages whose group row is gone.
  return transaction([&](Connection& c) -> StoreResult<void> {
    for (const char* sql : kDeletes) {
      if (auto r = c.execute(sql, group_id); !r) return std::unexpected(r.error());
    }
    return {};
  });
}

StoreResult<void> SqliteStore::upsert_directory_entry(const Group& group) const {
  // A placeholder may only fill a gap: if the directory already has this id, the insert is ignored
  // and the known entry stays. Any other name replaces the whole entry, including a placeholder
  // stored earlier.
  const char* verb = is_placeholder_name(group.name) ? "INSERT OR IGNORE" : "INSERT OR REPLACE";
  return write([&](Connection& c) { return write_group_row(c, verb, "directory", group); });
}

StoreResult<std::optional<Group>> SqliteStore::get_directory_entry(std::string_view group_id) const {
  return read([&](Connection& c) {
    return c.query_one(fmt::format("SELECT {} FROM directory WHERE id = ?1", rows::kGroupColumns),
                       rows::read_group, group_id);
  });
}

StoreResult<std::vector<Group>> SqliteStore::list_directory() const {
  return read([&](Connection& c) {
    return c.query(fmt::format("SELECT {} FROM directory", rows::kGroupColumns), rows::read_group);
  });
}

// Unlike a listing, this reads no group rows, and a failed query is returned as an error rather
// than as 0.
StoreResult<std::int64_t> SqliteStore::count_directory() const {
  return read([&](Connection& c) -> StoreResult<std::int64_t> {
    auto n = c.query_one("SELECT COUNT(*) FROM directory", [](const Row& r) { return r.i64(0); });
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
  });
}

// Repairs names in both directions: first directory entries from the joined groups, then joined
// groups from the directory. A row is changed only if the other table has a better name for the
// same id; when both hold placeholders, both stay.
StoreResult<std::uint64_t> SqliteStore::repair_placeholder_group_names() const {
  return write([&](Connection& c) -> StoreResult<std::uint64_t> {
    auto from_groups = c.execute(
        "UPDATE directory SET name = (SELECT g.name FROM groups g WHERE g.id = directory.id) "
        "WHERE (name LIKE 'grupo_%' OR name LIKE 'group_%') AND LENGTH(name) < 20 "
        "AND EXISTS (SELECT 1 FROM groups g WHERE g.id = directory.id "
        "AND g.name NOT LIKE 'grupo_%' AND g.name NOT LIKE 'group_%')");
    if (!from_groups) return std::unexpected(from_groups.error());
    // Besides the name, this pass takes the description and creator name, but only where the
    // directory has them. NULLIF turns an empty text into NULL and COALESCE then falls back to the
    // group's own value, so an empty directory description does not erase "Chess club".
    auto from_directory = c.execute(
        "UPDATE groups SET "
        "name = (SELECT d.name FROM directory d WHERE d.id = groups.id), "
        "description = COALESCE(NULLIF((SELECT d.description FROM directory d WHERE d.id = groups.id), ''), "
        "description), "
        "creator_name = COALESCE(NULLIF((SELECT d.creator_name FROM directory d WHERE d.id = groups.id), "
        "''), "
        "creator_name) "
        "WHERE (name LIKE 'grupo_%' OR name LIKE 'group_%') AND LENGTH(name) < 20 "
        "AND EXISTS (SELECT 1 FROM directory d WHERE d.id = groups.id "
        "AND d.name NOT LIKE 'grupo_%' AND d.name NOT LIKE 'group_%' AND d.name != '')");
    if (!from_directory) return std::unexpected(from_directory.error());
    // An id is repaired in one direction at most, since each pass needs the other table's name to
    // be a real one. Two directory rows and one group row give 3.
    return rows::count_of(*from_groups) + rows::count_of(*from_directory);
  });
}

}  // namespace qb::core
