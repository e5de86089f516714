// Media work that gossip sets off: the search for a received message's media, and the
// removal of media files once a deletion took the last message that named them. File work
// runs on the blocking pool in tasks of their own. Called only on the network task.
#pragma once

#include <string>
#include <vector>

#include "desktop/src/swarm_task/gossip_context.h"
#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

inline constexpr std::int64_t kFreshMessageSeconds = 120;
inline constexpr Duration kHubraThumbnailDelay = std::chrono::seconds(5);

// Where the network task looks for a received message's media and thumbnail. The media
// itself is fetched when the page views it; meanwhile the sender is recorded as a source and
// dialled, and a fresh message's CID is looked up in the DHT, its providers recorded. A
// missing thumbnail is asked of the connected peers, then of the hubra nodes 5 s later when
// none delivered it.
void start_media_search(const core::ChatMessage& message, NetworkTaskState& state);

// Starts the removal of each CID's files (and its media-index row) that no stored message,
// album or shared file names any more; CIDs still named keep their files. Texts that are
// not content ids are skipped. Runs on the blocking pool; the caller does not wait.
void remove_unreferenced_media_files(const GossipContext& ctx, std::vector<std::string> cids);

}  // namespace qb::desktop
