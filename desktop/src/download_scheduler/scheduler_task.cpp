/*
 * Gathers paths, the local peer id and the network seam from the application state into one
 * context, then awaits the scheduler loop over the network handle's two queues and ends when that
 * loop ends.
 */
#include "desktop/src/download_scheduler/scheduler_task.h"

#include "desktop/src/download_scheduler/scheduler_loop.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop::download_scheduler {

// The context keeps only the addresses of the clock and the pool, so both must outlive this task.
Task<void> download_scheduler_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Clock& clock,
                                   asio::thread_pool* blocking) {
  std::shared_ptr<DownloadNetwork> net = network_handle_download_network(state->network);
  SchedulerContext ctx{state->data_dir, state->local_peer_id, state, app, &clock, blocking, net.get(), net};
  UnboundedQueue<DownloadJob> jobs = state->network.download_requests();
  UnboundedQueue<SeekRequest> seeks = state->network.seek_requests();
  Task<void> run = run_download_scheduler(std::move(ctx), std::move(jobs), std::move(seeks));
  co_await std::move(run);
}

}  // namespace qb::desktop::download_scheduler
