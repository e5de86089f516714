/*
 * Gathers the inputs of the storage role's workers from the shared state and wraps their start in
 * spawners for the network start. Ingest and eviction are started directly through the core's own
 * spawn functions. The bootstrap scan and the sync loop first run a small coroutine here that
 * waits for the lock on vessa_task_channel and copies the local ingest queue. That queue must
 * therefore be in AppState before those two begin, or they run with none.
 */
#include "desktop/src/main/vessa_tasks.h"

#include "desktop/src/state/vessa_callbacks.h"

namespace qb::desktop {

namespace {

using core::vessa::IngestRequest;

// Copies the optional while the lock is held and releases the lock on return, so a caller can run
// for hours without blocking the channel's other users. If no queue has been stored, the result is
// empty and is passed on as such.
Task<std::optional<Channel<IngestRequest>>> local_ingest_queue(AppState& state) {
  auto slot = co_await state.vessa_task_channel->lock();
  co_return *slot;
}

Task<void> bootstrap_scan_task(std::shared_ptr<AppState> state, asio::any_io_executor ex,
                               asio::thread_pool* blocking, Clock* clock) {
  // Read once, at the start: a queue stored in AppState later does not reach a scan already
  // running. The same holds for the sync loop below, for as long as it runs.
  auto queue = co_await local_ingest_queue(*state);
  auto inputs = vessa_bootstrap_inputs(state, ex, blocking, *clock, std::move(queue));
  co_await core::vessa::vessa_bootstrap_scan(std::move(inputs));
}

Task<void> sync_loop_task(std::shared_ptr<AppState> state, asio::any_io_executor ex,
                          asio::thread_pool* blocking, Clock* clock) {
  auto queue = co_await local_ingest_queue(*state);
  auto inputs = vessa_sync_inputs(state, ex, blocking, *clock, std::move(queue));
  co_await core::vessa::vessa_sync_loop(std::move(inputs));
}

Task<std::vector<core::vessa::VessaSyncSource>> collect_sources(std::shared_ptr<AppState> state) {
  std::vector<std::string> hubra;
  {
    // The inner scope drops this lock before the registry's is awaited. The two are never held
    // together, so no lock order is imposed on other code, but the lists may stem from slightly
    // different moments.
    auto nodes = co_await state->hubra_nodes->lock();
    for (const auto& n : *nodes) hubra.push_back(n.peer_id);
  }
  std::vector<core::vessa::VessaPeer> peers;
  {
    auto registry = co_await state->vessa_registry->lock();
    peers = registry->peers();
  }
  co_return core::vessa::collect_vessa_sync_sources(hubra, peers, state->local_peer_id);
}

}  // namespace

core::vessa::IngestInputs vessa_ingest_inputs(NetworkTaskState& st, asio::any_io_executor ex) {
  core::vessa::IngestInputs in;
  in.executor = ex;
  in.blocking = st.blocking;
  in.store = st.shared->store;
  in.data_dir = st.shared->data_dir;
  in.config = st.shared->vessa_config;
  // One fetcher serves all fetches: the closure below captures the handle to it, not a new fetcher
  // per request. The pool is dereferenced, so st.blocking must be set.
  auto fetcher = make_vessa_content_fetcher(st.shared->network, *st.blocking, st.shared->local_peer_id);
  in.ops.fetch_fragment = [fetcher](std::string cid, std::optional<PeerId> hint, core::vessa::FetchTarget t) {
    return (*fetcher)(std::move(cid), std::move(hint), std::move(t));
  };
  in.ops.on_fragment_stored = make_fragment_stored_emitter(st.app);
  // The push gets a key pair object of its own, so signing on the runtime does not have to reach
  // into the swarm.
  in.ops.emit_attestation = make_attestation_emitter(
      std::make_shared<const p2p::Keypair>(st.swarm->identity()), st.shared->network);
  in.foreground_until_ms = st.shared->foreground_until_ms;
  in.local_peer = st.shared->local_peer_id;
  in.clock = st.clock;
  return in;
}

std::function<IngestQueues(NetworkTaskState&)> vessa_ingest_spawner(asio::any_io_executor ex) {
  return [ex](NetworkTaskState& st) {
    // The pair's order matters: the peer queue comes first, then the local one.
    auto [peer, local] = core::vessa::spawn_vessa_ingest(vessa_ingest_inputs(st, ex));
    return IngestQueues{std::move(peer), std::move(local)};
  };
}

core::vessa::SyncSourceCollector make_vessa_sync_sources(std::shared_ptr<AppState> state) {
  // Every call starts a fresh collection, so nodes and peers learned since the last call are
  // included. The closure's shared pointer keeps AppState alive as long as the collector exists.
  return std::make_shared<const std::function<Task<std::vector<core::vessa::VessaSyncSource>>()>>(
      [state = std::move(state)]() { return collect_sources(state); });
}

core::vessa::SyncInputs vessa_sync_inputs(std::shared_ptr<AppState> state, asio::any_io_executor ex,
                                          asio::thread_pool* blocking, Clock& clock,
                                          std::optional<Channel<IngestRequest>> local_queue) {
  core::vessa::SyncInputs in;
  in.executor = ex;
  in.blocking = blocking;
  in.store = state->store;
  in.config = state->vessa_config;
  in.lister = make_vessa_shard_lister(state->network);
  in.sources = make_vessa_sync_sources(state);
  in.ingest = std::move(local_queue);
  // Only the address is kept, so the clock must outlive the loop that uses these inputs.
  in.clock = &clock;
  return in;
}

core::vessa::BootstrapInputs vessa_bootstrap_inputs(std::shared_ptr<AppState> state, asio::any_io_executor ex,
                                                    asio::thread_pool* blocking, Clock& clock,
                                                    std::optional<Channel<IngestRequest>> local_queue) {
  core::vessa::BootstrapInputs in;
  in.executor = ex;
  in.blocking = blocking;
  in.store = state->store;
  in.config = state->vessa_config;
  in.ingest = std::move(local_queue);
  in.local_peer = state->local_peer_id;
  in.clock = &clock;
  return in;
}

TaskSpawner vessa_bootstrap_scan_spawner(asio::any_io_executor ex) {
  return {"spawn_vessa_bootstrap_scan", [ex](NetworkTaskState& st) {
            spawn_logged(ex, "[VESSA-BOOTSTRAP]",
                         [state = st.shared, ex, pool = st.blocking, clock = st.clock] {
                           // The queue is looked up when this coroutine runs, not when the spawner
                           // is called.
                           return bootstrap_scan_task(state, ex, pool, clock);
                         });
          }};
}

TaskSpawner vessa_eviction_spawner(asio::any_io_executor ex) {
  return {"spawn_vessa_eviction", [ex](NetworkTaskState& st) {
            // The inputs are filled in during the call, on the caller's thread. No area is given
            // here, as the core starts this task without spawn_logged being called from this
            // spawner.
            core::vessa::EvictionInputs in;
            in.executor = ex;
            in.blocking = st.blocking;
            in.store = st.shared->store;
            in.data_dir = st.shared->data_dir;
            in.config = st.shared->vessa_config;
            in.clock = st.clock;
            core::vessa::spawn_vessa_eviction(std::move(in));
          }};
}

TaskSpawner vessa_sync_loop_spawner(asio::any_io_executor ex) {
  return {"spawn_vessa_sync_loop", [ex](NetworkTaskState& st) {
            spawn_logged(ex, "[VESSA-SYNC]", [state = st.shared, ex, pool = st.blocking, clock = st.clock] {
              return sync_loop_task(state, ex, pool, clock);
            });
          }};
}

}  // namespace qb::desktop
