// The commands that look after the media the node holds: the storage breakdown and replica
// health, the withdrawal of one's own media and the freeing of disk space, saving a medium
// under a readable name in its group's folder, and re-sharing a medium into other groups.
// register_library_commands gives their rows of the command table their bodies; rows of
// other areas are left alone. The commands keep no state of their own; they run as tasks on
// the shared runtime, call the store and the file system directly and never hold a lock
// across a wait.
#pragma once

#include <string>
#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

void register_library_commands(std::vector<CommandRow>& table);

// The bytes and files of each group's media found on disk, largest group first; groups
// without a file on disk are left out. Fails only when the group list cannot be read.
Task<CommandAnswer> get_media_storage_breakdown(const CommandContext& ctx);

// The last health pass's view of each CID: replicas, status word and colour, whether this
// node holds it and how many holders are hubra nodes. Never fails.
Task<CommandAnswer> get_health_data(const CommandContext& ctx);

// Withdraws one of this node's messages from the group for everyone: publishes the signed
// withdrawal, deletes the row, then removes the medium's local copies and index row only
// when no other message, album or shared file names it. Answers null; "Solo puedes
// eliminar tu propia media" for a message that is absent or not this node's.
Task<CommandAnswer> delete_media(const CommandContext& ctx, std::string message_id, std::string group_id);

// Frees the disk space of the media of one group (or of every group): each CID whose
// copies are all gone afterwards counts once and loses its index row; messages stay.
// Answers the count.
Task<CommandAnswer> delete_group_media(const CommandContext& ctx, std::string group_id);
Task<CommandAnswer> delete_all_media(const CommandContext& ctx);

// Puts the node's copy of `cid` into the folder of a group it was posted in, under the
// name the message carried: moved from the media store's own places, copied from the
// storage role's folder and _fragments, never replacing a file. Answers the new path, the
// present path of a medium that belongs to no group, or "downloading" after queueing a
// download when no copy is here.
Task<CommandAnswer> save_media_to_disk(const CommandContext& ctx, std::string cid, std::string filename);

// Posts the medium of a stored message into each target group as a new message of this
// node; HLS references travel only when the playlist is one this node would serve itself.
// Answers the new messages' views in target order.
Task<CommandAnswer> share_media_to_groups(const CommandContext& ctx, std::string media_cid,
                                          std::vector<std::string> target_group_ids);

}  // namespace qb::desktop
