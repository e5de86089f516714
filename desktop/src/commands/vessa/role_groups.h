// What a role switch does to the groups of the public directory, for both roles: switching
// on follows and stores the directory groups the node lacks and notes them as adopted by
// the role; switching off takes back the role's adopted groups unless the other role still
// holds them. Runs in the calling command's task; store calls are direct, no lock is held
// while waiting for room in the network channel.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/runtime.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

struct DirectoryAdoption {
  std::vector<core::Group> directory;  // every directory group read
  std::vector<core::Group> adopted;    // those newly subscribed and stored
};

// Subscribes to and stores every directory group not in the groups table, and notes them
// on `own_list`; groups already stored but adopted by the other role (`other_list`) are
// noted too, since both roles now hold them. Failed reads count as empty lists; a failed
// store of a group is ignored.
Task<DirectoryAdoption> adopt_directory_groups(AppState& state, std::string_view own_list,
                                               std::string_view other_list);

// Switching a role off: when `other_holds` is false, every group on `own_list` leaves
// (unsubscribed when `unsubscribe`, its groups row removed as leaving does; messages and
// directory row stay); when it is true, they move to `other_list`. The list is cleared
// either way. Returns the ids that left.
Task<std::set<std::string>> take_back_adopted_groups(AppState& state, std::string_view own_list,
                                                     std::string_view other_list, bool other_holds,
                                                     bool unsubscribe);

// The hubra role is on with the scope "all" (it then holds every directory group).
bool hubra_holds_directory(const AppState& state);
// The storage role is on (it then holds every directory group).
Task<bool> vessa_holds_directory(AppState& state);

}  // namespace qb::desktop
