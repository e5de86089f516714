// `create_new_group`: founds a group with this node as its creator, stores it as joined and
// in the directory, announces the membership and makes it the current group; and the task
// it leaves behind, which tells the network about the group a moment later. The command
// runs as one task of the shared runtime; the task holds only copies and outlives it.
#pragma once

#include <string>
#include <vector>

#include "base/src/clock.h"
#include "desktop/src/commands/dispatch.h"
#include "desktop/src/state/network_handle.h"

namespace qb::desktop {

// How long the new group waits before its first announcement, so that the subscription has
// reached the peers that will hear it.
inline constexpr Duration kNewGroupPublishDelay = std::chrono::seconds(3);

// Answers the new group as a GroupListItem (current, created here, no messages). Fails with
// the subscription's error text (nothing stored then) or a store error's text. Name,
// description and tags are taken as given.
Task<CommandAnswer> create_new_group(const CommandContext& ctx, std::string name, std::string description,
                                     std::vector<std::string> tags);

// After kNewGroupPublishDelay on the handle's clock: the group as GroupMeta (type 7) on its
// own topic, as GroupAnnounce (type 8) on the directory topic, then its DHT record under
// "grp:<id>"; all three carry the same encoded group. Runs once; never fails.
Task<void> publish_new_group_task(core::Group group, Bytes own_peer_id, NetworkHandle net);

}  // namespace qb::desktop
