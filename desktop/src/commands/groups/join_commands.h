// The commands that find groups: `join_group` and `lookup_group` here, and the directory's
// listing, search, ranking and counters (directory_commands.h), whose rows this file's
// register function fills as well. A join subscribes to the group's topic, takes the first
// record that the directory, the DHT or a listed hubra node gives (else a placeholder),
// stores it as joined, makes it the current group and starts the join's background tasks
// (join_tasks.h); a lookup asks the same sources and changes nothing but the directory.
// The bodies run as tasks on the shared runtime, call the store synchronously and hold no
// lock across a wait; any number may run at once.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "base/src/runtime.h"
#include "desktop/src/commands/dispatch.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop {

// Gives the rows `join_group`, `lookup_group`, `discover_groups`, `search_groups`,
// `search_groups_remote`, `get_trending_groups` and `get_directory_stats` their bodies;
// rows of other areas are left alone.
void register_join_commands(std::vector<CommandRow>& table);

// The join of `group_id` (any text, used unchanged): the stored group as the list shows it,
// always current, never the creator's and with zero counts. Errors: the subscription's
// text ("Network task dropped"), "DHT lookup failed: {}" when the DHT request cannot be
// handed over, or the store's text when the group cannot be stored.
Task<std::expected<GroupListItem, std::string>> resolve_group_for_join(AppState& state,
                                                                       std::shared_ptr<AppHandle> app,
                                                                       std::string group_id);

// What the node knows of `group_id` without joining it: from its directory row, its joined
// row, the DHT (stored into the directory) or a listed hubra node, in that order; none when
// no source knows it. The one error is "DHT lookup failed: {}".
Task<std::expected<std::optional<GroupListItem>, std::string>> lookup_group_item(AppState& state,
                                                                                 std::string group_id);

}  // namespace qb::desktop
