// The download scheduler: one long-running task that takes content identifiers from the
// media commands and the network task, starts up to eight chunked transfers at a time, runs
// them in ticks (foreground mode for the item the user is looking at, else one shared
// request budget), retries failed starts and stalled transfers with back-off, hands a file
// whose holders lack the chunked protocol to the whole-file request, drops a download whose
// file another road filed, keeps the peers that said they lack a file out of the rest of
// its download, and completes finished downloads.
#pragma once

#include "desktop/src/download_scheduler/scheduler_types.h"

namespace qb::desktop::download_scheduler {

// Runs until it is idle and finds the job channel closed; never fails. Everything it
// starts runs on the executor it is awaited on, which must be a strand (or a one-threaded
// io_context).
Task<void> run_download_scheduler(SchedulerContext ctx, UnboundedQueue<DownloadJob> jobs,
                                  UnboundedQueue<SeekRequest> seeks);

// The retry delay for a failed start (`fast` when it failed within 8 s and not by a
// time-out) or a stall (`fast` false), for the given attempt number (1 for the first).
Duration retry_delay(std::uint32_t attempt, bool fast);

}  // namespace qb::desktop::download_scheduler
