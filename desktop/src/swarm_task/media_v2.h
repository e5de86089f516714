// The network task's side of the chunked media protocol: it serves the size, type and byte
// ranges of its own files (never a whole file at once), answers the callers waiting on
// metadata and chunk requests, and drops a peer whose chunk answers keep failing to reach it.
#pragma once

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

using MediaV2Event = core::RequestResponse<core::MediaChunkCodec>::Event;

inline constexpr std::uint32_t kChunkSendFailureLimit = 5;

Task<void> handle_media_v2_event(MediaV2Event event, NetworkTaskState& state);

// Records that a storage-role file was served: the fragment's last-served time and hit
// count (written off the task) and today's hits. CIDs that are no fragment change nothing.
void stamp_served_fragment(NetworkTaskState& state, const std::string& cid);

// The local calendar date of a Unix time as yyyymmdd.
std::int64_t local_date_number(std::int64_t unix_seconds);
// Counts one served fragment in `hits`, starting again at 0 when the local date of `now`
// is not the one `day` holds.
void count_vessa_hit(std::atomic<std::uint64_t>& hits, std::atomic<std::int64_t>& day, std::int64_t now);
// The hits counted on the local date of `now`: 0 when the last one was counted on another.
std::uint64_t vessa_hits_on(const std::atomic<std::uint64_t>& hits, const std::atomic<std::int64_t>& day,
                            std::int64_t now);

// The route labels of the peer's open connections joined by ",", or "<none>".
std::string available_connections(const NetworkTaskState& state, const PeerId& peer);

// The packaged HLS blob cached under `cid`; otherwise none, after starting one background
// packaging of the stored video that names it, when allowed.
std::optional<Bytes> hls_blob_or_regenerate(NetworkTaskState& state, const std::string& cid);

}  // namespace qb::desktop
