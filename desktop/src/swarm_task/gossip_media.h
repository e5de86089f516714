// Media work that gossip sets off: the search for a received message's media, and the
// removal of media files once a deletion took the last message that named them. File work
// runs on the blocking pool in tasks of their own. Called only on the network task.
#pragma once

#include <string>
#include <vector>

#include "desktop/src/swarm_task/gossip_context.h"
#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

// Where the network task looks for a received message's media and thumbnail: recording the
// sender as a source, dialling it, asking the DHT for providers and the connected peers for
// the thumbnail. Not done yet: received media is fetched on demand when the page views it.
void start_media_search(const core::ChatMessage& message, NetworkTaskState& state);

// Starts the removal of each CID's files (and its media-index row) that no stored message,
// album or shared file names any more; CIDs still named keep their files. Texts that are
// not content ids are skipped. Runs on the blocking pool; the caller does not wait.
void remove_unreferenced_media_files(const GossipContext& ctx, std::vector<std::string> cids);

}  // namespace qb::desktop
