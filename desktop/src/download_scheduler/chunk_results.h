// One chunk answer applied to its transfer: the bytes written at their offset, the chunk
// marked and the record rewritten; failures counted per peer, peers that fail too often or
// cannot serve the file removed.
#pragma once

#include "desktop/src/download_scheduler/scheduler_types.h"

namespace qb::desktop::download_scheduler {

// True when the chunk was stored. Only a reply of exactly transfer.chunk_length(index)
// bytes is stored; any other, an empty one included, is one failure of `peer`.
Task<bool> handle_chunk_result(const SchedulerContext& ctx, SwarmTransfer& transfer, std::uint64_t chunk_index,
                               PeerId peer, ChunkOutcome outcome);

// Rewrites the transfer's record from its bitmap (a write error is ignored).
Task<void> write_transfer_record(const SchedulerContext& ctx, const SwarmTransfer& transfer);

// Emits media-progress when `force`, when none went out yet, when the bitmap is complete,
// or when 500 ms passed since the last one.
void emit_progress(const SchedulerContext& ctx, SwarmTransfer& transfer, bool force = false);

}  // namespace qb::desktop::download_scheduler
