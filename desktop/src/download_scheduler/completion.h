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
  kFiled,       // another road filed the file meanwhile: part files deleted, nothing placed
};

// Takes the transfer (its part file closes when done); its CID leaves the running set.
Task<CompletionResult> complete_transfer(const SchedulerContext& ctx, SwarmTransfer transfer);

// Whether the media store holds `cid` where the lookups find it (the scheduler's on-disk
// rule: the index hint, the root, _shared, the storage-role folder, the base folder).
Task<bool> filed_in_store(const SchedulerContext& ctx, std::string cid);

// Ends a download whose file another road filed: the part file closes, the partial files
// go, the CID leaves the running set and the foreground slot, and media-ready is emitted.
Task<void> drop_filed_download(const SchedulerContext& ctx, SwarmTransfer transfer);

}  // namespace qb::desktop::download_scheduler
