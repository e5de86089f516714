// A download whose every chunk is stored: proved against its CID, judged by the content
// filter, moved to its place in the media store without replacing anything, indexed,
// provided and announced.
#pragma once

#include "desktop/src/download_scheduler/scheduler_types.h"

namespace qb::desktop::download_scheduler {

enum class CompletionResult {
  kCompleted,
  kMismatch,    // the bytes are not the CID's: part files deleted
  kBlocked,     // the content filter refused them: part files deleted
  kFailedKept,  // could not open, read or move: part files kept
};

// Takes the transfer (its part file closes when done); its CID leaves the running set.
Task<CompletionResult> complete_transfer(const SchedulerContext& ctx, SwarmTransfer transfer);

}  // namespace qb::desktop::download_scheduler
