/*
 * Builds the ordered lists of named launchers for the background tasks and runs the setup list. A
 * launcher copies what its task needs out of the inputs it is called with and hands spawn_logged a
 * closure that creates the task's coroutine, so a running task never reaches back into those
 * inputs. The setup launchers look for optional inputs when they are called and start nothing if
 * one is absent. The network lists decide that while being built and leave an empty slot, which
 * wired_spawners later drops. Tasks that share state with work they start themselves are put on a
 * strand of their own.
 */
#include "desktop/src/main/task_table.h"

#include <boost/asio/strand.hpp>

#include "desktop/src/content_filter/blocklist_update.h"
#include "desktop/src/discovery/firewall_rule.h"
#include "desktop/src/discovery/rendezvous.h"
#include "desktop/src/download_scheduler/scheduler_task.h"
#include "desktop/src/main/group_tasks.h"
#include "desktop/src/main/hubra_pull.h"
#include "desktop/src/main/hubra_sync.h"
#include "desktop/src/main/media_tasks.h"
#include "desktop/src/main/reputation_task.h"
#include "desktop/src/main/setup_tasks.h"
#include "desktop/src/main/status_tasks.h"
#include "desktop/src/main/vessa_tasks.h"
#include "desktop/src/vessa_connection/supervisor.h"
#include "desktop/src/vessa_replication/replication.h"

namespace qb::desktop {

namespace {

using PlainTask = Task<void> (*)(std::shared_ptr<AppState>, std::shared_ptr<AppHandle>, Clock&);

// A setup-step task that takes only the state, the handle and the clock.
SetupSlot plain_setup_slot(std::string_view name, std::string area, PlainTask body) {
  // State, handle, clock and executor are read when the slot is spawned, not here, so the list can
  // be built before SetupTaskInputs is filled in.
  return {name, [area = std::move(area), body](SetupTaskInputs& in) {
            spawn_logged(in.executor, area,
                         [state = in.state, app = in.app, clock = in.clock, body]() -> Task<void> {
                           // The closure is not a coroutine: it passes copies of the shared
                           // pointers as arguments and returns the task. The clock goes by
                           // reference, so the Clock object must outlive the task.
                           return body(state, app, *clock);
                         });
          }};
}

// A network-started task that takes only the state, the handle and the clock.
TaskSpawner plain_network_slot(std::string name, std::string area, PlainTask body, asio::any_io_executor ex) {
  // Unlike in a setup slot, the executor is bound while the list is built; state, handle and clock
  // still come from the network task's state at the moment of the spawn.
  return {std::move(name), [area = std::move(area), body, ex](NetworkTaskState& st) {
            spawn_logged(ex, area, [state = st.shared, app = st.app, clock = st.clock, body]() -> Task<void> {
              return body(state, app, *clock);
            });
          }};
}

// Holds the task's place in the order with nothing to call; wired_spawners recognises it by its
// empty spawn.
TaskSpawner empty_network_slot(std::string name) { return {std::move(name), {}}; }

}  // namespace

// The list has all eleven entries whatever the inputs turn out to be, since each body checks its
// own optional inputs only when spawned.
std::vector<SetupSlot> setup_task_slots() {
  std::vector<SetupSlot> slots;
  slots.push_back(plain_setup_slot("upload_progress_forwarder", "[UPLOAD]", &upload_progress_forwarder));
  slots.push_back({"hls_segment_fetch_task", [](SetupTaskInputs& in) {
                     // Without a request channel there is nothing to serve, and the slot starts no
                     // task.
                     if (!in.hls_segment_requests) return;
                     spawn_logged(in.executor, "[HLS-FETCH]",
                                  [state = in.state, app = in.app, clock = in.clock,
                                   rx = std::move(*in.hls_segment_requests)]() -> Task<void> {
                                    return hls_segment_fetch_task(state, app, *clock, rx);
                                  });
                     // Moving the channel out leaves the optional engaged around a moved-from
                     // value. The reset makes a second spawn over the same inputs stop at the
                     // check above instead of starting a task on that value.
                     in.hls_segment_requests.reset();
                   }});
  slots.push_back({"download_scheduler_task", [](SetupTaskInputs& in) {
                     // Its own strand: the scheduler's state and every request it starts are
                     // touched by one thread at a time.
                     spawn_logged(asio::make_strand(in.executor), "[MEDIA-SWARM]",
                                  [state = in.state, app = in.app, clock = in.clock, pool = in.blocking]() {
                                    return download_scheduler::download_scheduler_task(state, app, *clock,
                                                                                       pool);
                                  });
                   }});
  slots.push_back({"run_blocklist_updates", [](SetupTaskInputs& in) {
                     spawn_logged(in.executor, "[CONTENT-FILTER]",
                                  [state = in.state, clock = in.clock, pool = in.blocking]() -> Task<void> {
                                    return content_filter::run_blocklist_updates(
                                        content_filter::blocklist_updater_for(*state, *clock, pool));
                                  });
                   }});
  slots.push_back(
      {"vessa_registry_saver", [](SetupTaskInputs& in) {
         spawn_logged(in.executor, "[VESSA]",
                      [state = in.state, app = in.app, clock = in.clock, pool = in.blocking]() -> Task<void> {
                        // The pool goes by reference here, so in.blocking, null by default, must
                        // be set before this slot is spawned.
                        return vessa_registry_saver(state, app, *clock, *pool);
                      });
       }});
  slots.push_back(plain_setup_slot("vessa_registry_pruner", "[VESSA]", &vessa_registry_pruner));
  slots.push_back(plain_setup_slot("vessa_warm_up_task", "[VESSA]", &vessa_warm_up_task));
  slots.push_back({"run_vessa_replication", [](SetupTaskInputs& in) {
                     // The initialisers are positional: they have to stay in the order in which
                     // ReplicationInputs expects them.
                     replication::ReplicationInputs r{in.state->network,
                                                      in.state->store,
                                                      in.state->data_dir,
                                                      in.state->local_peer_id,
                                                      in.state->vessa_registry,
                                                      in.app,
                                                      in.state->foreground_until_ms,
                                                      in.blocking};
                     // A strand: the pass's own requests run beside it and share its maps.
                     spawn_logged(asio::make_strand(in.executor), "[VESSA-REPL]",
                                  [r = std::move(r)]() mutable {
                                    // Moves the inputs out of the closure, which is why it is
                                    // mutable and good for one call only.
                                    return replication::run_vessa_replication(std::move(r));
                                  });
                   }});
  slots.push_back(
      {"run_rendezvous_loop", [](SetupTaskInputs& in) {
         // The loop needs both the channel of targets and the cell of dead peers; if either is
         // absent it is not started and the later slots still run.
         if (!in.rendezvous_targets || !in.dead_peers) return;
         // The targets channel is passed on without being moved out, so in.rendezvous_targets
         // stays filled after the launch. This slot is therefore not used up by its first spawn,
         // as the segment slot is.
         discovery::RendezvousInputs r{in.state->data_dir,
                                       in.state->network,
                                       *in.rendezvous_targets,
                                       in.state->relay_server_peers,
                                       in.state->hubra_peer_ids,
                                       in.state->vessa_registry,
                                       in.dead_peers,
                                       in.clock,
                                       in.blocking};
         // A strand: its collector of targets and its passes share the loop's state.
         spawn_logged(asio::make_strand(in.executor), "[RENDEZVOUS]",
                      [r = std::move(r)]() mutable { return discovery::run_rendezvous_loop(std::move(r)); });
       }});
  slots.push_back({"run_vessa_connection_supervisor", [](SetupTaskInputs& in) {
                     // This is the same cell the rendezvous loop gets, so both tasks work from one
                     // record of dead peers. Here it is the only input whose absence stops the
                     // launch.
                     if (!in.dead_peers) return;
                     vessa_connection::SupervisorInputs s{in.state->network, in.state->vessa_registry,
                                                          in.dead_peers, in.state->relay_server_peers,
                                                          in.state->local_peer_id};
                     spawn_logged(in.executor, "[VESSA-CONN]", [s = std::move(s)]() mutable {
                       return vessa_connection::run_vessa_connection_supervisor(std::move(s));
                     });
                   }});
  // Last in the list, so the ten slots before it have had their turn by the time the network task
  // is started. With no start function set, the slot does nothing.
  slots.push_back({"run_network_task", [](SetupTaskInputs& in) {
                     if (in.start_network_task) in.start_network_task();
                   }});
  return slots;
}

// The inputs are not const because a slot may take something out of them: once the segment slot
// has run, hls_segment_requests is empty. An empty spawner is skipped, since calling an empty
// std::function throws std::bad_function_call.
void spawn_setup_tasks(const std::vector<SetupSlot>& slots, SetupTaskInputs& inputs) {
  for (const auto& slot : slots)
    if (slot.spawn) slot.spawn(inputs);
}

// Only the executor and the directory feed come from `in`, and both are copied into the closures,
// so `in` need not outlive this call. Everything else is read from the NetworkTaskState each
// spawner is given.
std::vector<TaskSpawner> network_background_slots(const NetworkTaskInputs& in) {
  const auto ex = in.executor;
  std::vector<TaskSpawner> slots;
  // Decided at build time: a feed set in `in` after this call has no effect on the list. Either
  // way the list has twelve entries, in the same order.
  if (in.new_directory_groups) {
    slots.push_back({"hubra_auto_sync_task", [ex, feed = *in.new_directory_groups](NetworkTaskState& st) {
                       spawn_logged(
                           ex, "[HUBRA]",
                           [state = st.shared, app = st.app, clock = st.clock, feed]() -> Task<void> {
                             return hubra_auto_sync_task(state, app, *clock, feed);
                           });
                     }});
  } else {
    slots.push_back(empty_network_slot("hubra_auto_sync_task"));
  }
  slots.push_back(plain_network_slot("new_message_forwarder", "[HTTP-PULL]", &new_message_forwarder, ex));
  slots.push_back(plain_network_slot("autonat_probe_watchdog", "[AUTONAT]", &autonat_probe_watchdog, ex));
  // The task gets the status cell and the store rather than the whole AppState. The cell is the
  // one autonat_probe_watchdog may set to closed after its 60 s wait.
  slots.push_back({"ensure_firewall_rule", [ex](NetworkTaskState& st) {
                     spawn_logged(ex, "[FIREWALL]",
                                  [app = st.app, status = st.shared->network_status, store = st.shared->store,
                                   clock = st.clock, pool = st.blocking]() -> Task<void> {
                                    return discovery::ensure_firewall_rule(app, status, store, *clock, pool);
                                  });
                   }});
  // Nostr discovery itself is not part of this build: the launcher runs an empty routine.
  slots.push_back({"nostr_discovery_launcher", [ex](NetworkTaskState& st) {
                     spawn_logged(
                         ex, "[NOSTR]", [state = st.shared, app = st.app, clock = st.clock]() -> Task<void> {
                           // The slot still counts as wired because its spawner is set: the task
                           // is started, finds the routine empty and ends at once.
                           return nostr_discovery_launcher(state, app, *clock, NostrDiscoveryRoutine{});
                         });
                   }});
  slots.push_back(plain_network_slot("group_record_republisher", "[DHT]", &group_record_republisher, ex));
  slots.push_back(
      plain_network_slot("media_provider_announcer", "[ANNOUNCE]", &media_provider_announcer, ex));
  slots.push_back(plain_network_slot("health_updater_task", "[HEALTH]", &health_updater_task, ex));
  slots.push_back(plain_network_slot("membership_announcer", "[DHT]", &membership_announcer, ex));
  // The slot's name and the function's name differ here. The area "[DHT]" is shared by four tasks
  // of this list, so it does not tell on its own which of them logged a line.
  slots.push_back(plain_network_slot("group_directory_reannouncer", "[DHT]", &directory_reannouncer, ex));
  slots.push_back(plain_network_slot("group_member_count_task", "[DHT]", &group_member_count_task, ex));
  // The scorer is read from the gossip part of the state during the spawn, so gossip must be set
  // up before this spawner is called.
  slots.push_back({"reputation_updater_task", [ex](NetworkTaskState& st) {
                     spawn_logged(ex, "[REPUTATION]",
                                  [state = st.shared, app = st.app, clock = st.clock,
                                   scorer = st.gossip.scorer]() -> Task<void> {
                                    return reputation_updater_task(state, app, *clock, scorer);
                                  });
                   }});
  return slots;
}

std::vector<TaskSpawner> network_storage_role_slots(const NetworkTaskInputs& in) {
  const auto ex = in.executor;
  std::vector<TaskSpawner> slots;
  // The scan and the sync loop read the local ingest queue from AppState when they start, so this
  // list has to be spawned after the ingest worker, with its queue already stored there.
  slots.push_back(vessa_bootstrap_scan_spawner(ex));
  slots.push_back(vessa_eviction_spawner(ex));
  slots.push_back(vessa_sync_loop_spawner(ex));
  if (in.new_directory_groups) {
    // The subscription is taken when the task is spawned, as the network start reaches it.
    slots.push_back(
        {"vessa_directory_subscriber", [ex, feed = *in.new_directory_groups](NetworkTaskState& st) {
           // The capture subscribes before spawn_logged is entered, so the subscription exists
           // even if the coroutine gets its first turn much later.
           spawn_logged(
               ex, "[VESSA-AUTO]",
               [state = st.shared, app = st.app, clock = st.clock, rx = feed.subscribe()]() -> Task<void> {
                 return vessa_directory_subscriber(state, app, *clock, rx);
               });
         }});
  } else {
    slots.push_back(empty_network_slot("vessa_directory_subscriber"));
  }
  slots.push_back(plain_network_slot("peers_changed_forwarder", "[PEERS]", &peers_changed_forwarder, ex));
  slots.push_back(plain_network_slot("attestations_forwarder", "[VESSA]", &attestations_forwarder, ex));
  return slots;
}

// Kept apart from the slot lists because its call has a result, the worker's queues, which the
// network start takes back.
std::function<IngestQueues(NetworkTaskState&)> network_ingest_spawner(const NetworkTaskInputs& in) {
  return vessa_ingest_spawner(in.executor);
}

// Keeps the order of the slots that remain. Without a directory feed, for example, the twelve
// background slots become eleven and the six storage role slots become five.
std::vector<TaskSpawner> wired_spawners(std::vector<TaskSpawner> slots) {
  std::vector<TaskSpawner> out;
  for (auto& s : slots)
    if (s.spawn) out.push_back(std::move(s));
  return out;
}

}  // namespace qb::desktop
