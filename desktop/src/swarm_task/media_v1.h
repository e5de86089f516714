// The network task's side of the whole-file media protocol: it serves its own files (or a
// packaged HLS blob), stores arriving files only when their bytes hash to the asked CID,
// retries a failed request with another peer and closes a connection that times out twice
// within a minute. Called only on the network task.
#pragma once

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

using MediaV1Event = core::RequestResponse<core::MediaCodec>::Event;

inline constexpr Duration kMediaStrikeWindow = std::chrono::seconds(60);
inline constexpr std::uint32_t kMediaMaxRetries = 3;

Task<void> handle_media_v1_event(MediaV1Event event, NetworkTaskState& state);

// Asks `peer` for every CID of `media_retry_attempts` (a new connection's retry).
void retry_failed_media_from(NetworkTaskState& state, const PeerId& peer);

// The peers a failed request for a CID is retried with: connected peers other than the
// failed one and the bootstrap and hubra nodes, else the connected storage peers.
std::vector<PeerId> media_retry_candidates(NetworkTaskState& state, const PeerId& failed);

}  // namespace qb::desktop
