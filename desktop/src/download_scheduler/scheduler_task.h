// The download scheduler as the setup step starts it: once, on a strand of the shared
// runtime, over the application's network handle and its two queues.
#pragma once

#include <memory>

#include "base/src/clock.h"
#include "base/src/runtime.h"

namespace qb::desktop {
struct AppState;
struct AppHandle;
}  // namespace qb::desktop

namespace qb::desktop::download_scheduler {

Task<void> download_scheduler_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Clock& clock,
                                   asio::thread_pool* blocking);

}  // namespace qb::desktop::download_scheduler
