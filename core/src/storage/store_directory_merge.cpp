// Directory rows that peers send: merged into the stored row rather than written over it,
// so that a peer's record cannot take a group's creator, avatar or topics away.
#include <fmt/format.h>

#include "core/src/storage/rows.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core {

namespace {

// The same placeholder rule as the directory's plain upsert: a name given to a group that
// was stored before its own record was known.
bool is_merge_placeholder_name(std::string_view name) {
  return (name.starts_with("grupo_") || name.starts_with("group_")) && name.size() < 20;
}

// The incoming record with the stored values that a peer's record never removes.
Group merged_directory_row(Group incoming, const Group& stored) {
  if (incoming.name.empty()) incoming.name = stored.name;
  if (!stored.creator_peer_id.empty()) incoming.creator_peer_id = stored.creator_peer_id;
  if (!stored.avatar_cid.empty()) incoming.avatar_cid = stored.avatar_cid;
  if (!stored.topic_ids.empty()) incoming.topic_ids = stored.topic_ids;
  return incoming;
}

}  // namespace

StoreResult<bool> SqliteStore::merge_directory_entry(const Group& group) const {
  if (group.id.empty()) return store_fail("group id must not be empty");
  // The read and the write share the writer's lock, so no other write falls between them.
  return write([&](Connection& c) -> StoreResult<bool> {
    auto stored = c.query_one(fmt::format("SELECT {} FROM directory WHERE id = ?1", rows::kGroupColumns),
                              rows::read_group, group.id);
    if (!stored) return std::unexpected(stored.error());
    if (*stored && is_merge_placeholder_name(group.name)) return false;
    const Group row = *stored ? merged_directory_row(group, **stored) : group;
    // Every new connection's directory exchange and every announce brings the row again;
    // one equal to the stored row is taken without a write.
    if (*stored && row == **stored) return true;
    auto topics = rows::json_list(row.topic_ids);
    if (!topics) return std::unexpected(topics.error());
    auto tags = rows::json_list(row.tags);
    if (!tags) return std::unexpected(tags.error());
    auto written = c.execute(
        fmt::format("INSERT OR REPLACE INTO directory ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                    rows::kGroupColumns),
        row.id, row.name, row.description, row.avatar_cid, row.creator_peer_id, row.created_at, *topics,
        *tags, row.member_count, row.creator_name);
    if (!written) return std::unexpected(written.error());
    return true;
  });
}

}  // namespace qb::core
