// The network task's reactions to group records and deletion signals from gossip: metadata
// updates of a group, announcements to the directory, and the deletion of a group by its
// creator or of a message by its sender. Called only on the network task.
#pragma once

#include "desktop/src/swarm_task/gossip_context.h"

namespace qb::desktop {

// A group metadata update. It changes the stored group and directory rows only when the
// gossip's signed author is the stored creator, or no creator is stored; otherwise it is
// rejected with a WARN line and emits nothing. An empty name never replaces a name.
// Emits "groups-changed" ("name-updated") when a joined group changed, then
// "directory-updated" ("meta-updated").
void on_group_meta(const core::Group& group, const p2p::gossipsub::Message& gossip, GossipContext& ctx);

// A group announcement: merged into the directory (a new group is told to
// on_new_directory_group), "directory-updated" ("new-group"); a stub group takes its proper
// name ("groups-changed", "name-resolved"); a hubra node whose scope is "all" joins it.
void on_group_announce(const core::Group& group, GossipContext& ctx);

// A group's deletion: accepted only from the stored creator with a valid signature; then
// the group leaves the store and its topic, "group-deleted" is emitted, and the files of its
// media that nothing else names are removed in the background.
void on_delete_group(const core::DeleteGroupSignal& signal, GossipContext& ctx);

// A message's deletion: accepted only from the stored sender with a valid signature; then
// the row goes, "message-deleted" names the stored message's media CID (empty when it had
// none), and that media's files go when nothing else names them.
void on_delete_message(const core::DeleteMediaSignal& signal, GossipContext& ctx);

}  // namespace qb::desktop
