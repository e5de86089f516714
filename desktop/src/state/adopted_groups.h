// The directory groups a role switch stored as groups of this node, kept per role in the
// settings `vessa:adopted_groups` and `hubra:adopted_groups` (JSON arrays of ids), so that
// switching the role off can take back exactly those and leave the user's own groups. A
// group the user creates or joins leaves both lists. Blocking store calls; safe from any
// thread. Concurrent changes of one list are not serialised: the last writer wins.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/storage/sqlite_store.h"

namespace qb::desktop {

inline constexpr std::string_view kVessaAdoptedGroups = "vessa:adopted_groups";
inline constexpr std::string_view kHubraAdoptedGroups = "hubra:adopted_groups";

// The ids of one list in order; an absent, unreadable or malformed setting reads as empty
// (an element that is not a text is skipped).
std::vector<std::string> read_adopted_groups(const core::SqliteStore& store, std::string_view key);
// The ids on either list.
std::set<std::string> all_adopted_groups(const core::SqliteStore& store);
// Appends the ids not yet on the list; the store's error text on failure.
std::expected<void, std::string> add_adopted_groups(const core::SqliteStore& store, std::string_view key,
                                                    const std::vector<std::string>& ids);
// Empties the list.
std::expected<void, std::string> clear_adopted_groups(const core::SqliteStore& store, std::string_view key);
// The user made `group_id` a group of their own: it leaves both lists. Failures are
// ignored (the group then stays adopted until the next switch-off takes it back).
void release_adopted_group(const core::SqliteStore& store, std::string_view group_id);

}  // namespace qb::desktop
