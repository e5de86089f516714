// More holders while a download runs: the periodic provider lookup and the recovery of a
// transfer that has lost every peer.
#pragma once

#include "desktop/src/download_scheduler/scheduler_types.h"

namespace qb::desktop::download_scheduler {

// Asks the DHT for providers when more than 60 s passed since the last lookup.
Task<void> refresh_providers(const SchedulerContext& ctx, SwarmTransfer& transfer);

// For a transfer without peers: providers, else up to four connected peers. The foreground
// form logs its search and pauses 5 s when it finds nobody.
Task<void> recover_peers(const SchedulerContext& ctx, SwarmTransfer& transfer, bool foreground_form);

}  // namespace qb::desktop::download_scheduler
