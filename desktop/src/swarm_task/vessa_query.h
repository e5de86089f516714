// The network task's side of the storage role's query protocol: it answers what this node
// holds (one CID, a batch, a shard page), takes announced pieces for its shards into the
// ingest feed, and hands the answers to its own queries to the callers waiting on them.
#pragma once

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

using VessaQueryEvent = core::RequestResponse<core::VessaQueryCodec>::Event;

inline constexpr std::uint32_t kShardListingLimit = 1000;

Task<void> handle_vessa_query_event(VessaQueryEvent event, NetworkTaskState& state);

}  // namespace qb::desktop
