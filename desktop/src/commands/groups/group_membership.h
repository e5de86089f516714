// The commands over the groups this node has joined: `list_groups`, `switch_group` with the
// history task it may start, `leave_group` and `get_group_members_count`. Each runs as one
// task of the shared runtime and calls the store directly; the current-group and
// member-count cells are locked only for a look-up or an assignment (list_groups holds the
// current group for its whole loop, so the list shows one current group).
#pragma once

#include <string>

#include "desktop/src/commands/dispatch.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/network_handle.h"

namespace qb::desktop {

// Every joined group as a GroupListItem, in the store's order; a group whose statistics
// cannot be read shows 0 and 0. Fails with the store error's text when the groups cannot
// be read.
Task<CommandAnswer> list_groups(const CommandContext& ctx);

// Makes the group current (joined or not) and, unless its whole history is known to be
// here, starts switch_into_pending_group_task for it. Answers null; never fails.
Task<CommandAnswer> switch_group(const CommandContext& ctx, std::string group_id);

// Asks the ordinary peers for the group's whole history, then each recognised hubra node in
// turn. Runs once; never fails.
Task<void> switch_into_pending_group_task(std::string group_id, NetworkHandle net,
                                          Cell<PeerIdSet> hubra_peers);

// Unsubscribes the group's topic and removes its joined-group row, nothing else; clears the
// current group when it was this one. Answers null; fails with the store error's text when
// the row cannot be deleted (the unsubscribe has gone out then).
Task<CommandAnswer> leave_group(const CommandContext& ctx, std::string group_id);

// The number of distinct DHT providers of the group's membership key. A count taken within
// the last NetworkHandle::kMemberCountLifetime is answered from memory; an unanswered query
// answers 0 and keeps nothing. Never fails.
Task<CommandAnswer> get_group_members_count(const CommandContext& ctx, std::string group_id);

}  // namespace qb::desktop
