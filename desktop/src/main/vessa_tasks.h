// The storage role's tasks as the network start launches them: the ingest worker with the
// application's fetch, page event and attestation push, then the bootstrap scan, the
// eviction and the shard synchronisation, each handed the shared state it reads. Built on
// the network strand when the start reaches them; the tasks run on the shared runtime.
#pragma once

#include <functional>

#include "base/src/runtime.h"
#include "core/src/vessa/bootstrap.h"
#include "core/src/vessa/eviction.h"
#include "core/src/vessa/ingest.h"
#include "core/src/vessa/sync.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/swarm_task/network_start.h"

namespace qb::desktop {

// The ingest's inputs from the network task's state: its fetch asks the hint, then the
// connected peers, never the node itself.
core::vessa::IngestInputs vessa_ingest_inputs(NetworkTaskState& st, asio::any_io_executor ex);
// Starts the ingest worker and hands back its two queues.
std::function<IngestQueues(NetworkTaskState&)> vessa_ingest_spawner(asio::any_io_executor ex);

// The source collector over the state: the hubra nodes announced on Nostr, then the
// registry's storage peers; each list copied under its own lock, one at a time.
core::vessa::SyncSourceCollector make_vessa_sync_sources(std::shared_ptr<AppState> state);
// A pass's inputs over the state, with the local ingest queue given.
core::vessa::SyncInputs vessa_sync_inputs(std::shared_ptr<AppState> state, asio::any_io_executor ex,
                                          asio::thread_pool* blocking, Clock& clock,
                                          std::optional<Channel<core::vessa::IngestRequest>> local_queue);
core::vessa::BootstrapInputs vessa_bootstrap_inputs(
    std::shared_ptr<AppState> state, asio::any_io_executor ex, asio::thread_pool* blocking, Clock& clock,
    std::optional<Channel<core::vessa::IngestRequest>> local_queue);

// The three spawners, in launch order.
TaskSpawner vessa_bootstrap_scan_spawner(asio::any_io_executor ex);
TaskSpawner vessa_eviction_spawner(asio::any_io_executor ex);
TaskSpawner vessa_sync_loop_spawner(asio::any_io_executor ex);

}  // namespace qb::desktop
