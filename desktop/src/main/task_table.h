// The background tasks start-up launches, in their fixed order, in one place: the eleven
// tasks of the setup step and the tasks the network start spawns once the peers are dialled
// (its background list, then the storage role's list after the ingest worker). A slot whose
// body is not part of this build keeps its name and an empty spawner: it starts nothing.
// Built and used on the thread that runs the setup step; the tasks then run on the shared
// runtime, each with its own references to the shared state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/channel.h"
#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/main/hubra_directory_feed.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/swarm_task/network_start.h"

namespace qb::desktop {

// What the setup step's tasks are handed besides the state, the page's handle and the clock.
struct SetupTaskInputs {
  asio::any_io_executor executor;  // the shared runtime
  asio::thread_pool* blocking = nullptr;
  std::shared_ptr<AppState> state;
  std::shared_ptr<AppHandle> app;
  Clock* clock = &Clock::real();
  // The receiving side of the media server's segment requests; moved into its one task.
  std::optional<Channel<std::string>> hls_segment_requests;
  // Starts the network task on the swarm's strand.
  std::function<void()> start_network_task;
  // The peers the network task hears gossip from, for the rendezvous loop, and the dead
  // periods it shares with it.
  std::optional<Channel<PeerId>> rendezvous_targets;
  Cell<DeadPeers> dead_peers;
};

struct SetupSlot {
  std::string_view name;
  std::function<void(SetupTaskInputs&)> spawn;  // empty: not in this build
};

// The eleven slots of the setup step in launch order.
std::vector<SetupSlot> setup_task_slots();
// Starts every slot that has a body, in order.
void spawn_setup_tasks(const std::vector<SetupSlot>& slots, SetupTaskInputs& inputs);

// What the network-started tasks are handed besides what the network task's state holds.
struct NetworkTaskInputs {
  asio::any_io_executor executor;  // the shared runtime (the tasks do not run on the strand)
  std::optional<DirectoryGroupFeed> new_directory_groups;
};

// The network start's background list in its order, empty slots included.
std::vector<TaskSpawner> network_background_slots(const NetworkTaskInputs& inputs);
// The tasks spawned after the storage role's ingest worker, in order, empty slots included.
std::vector<TaskSpawner> network_storage_role_slots(const NetworkTaskInputs& inputs);
// Starts the storage role's ingest worker when the network start reaches it.
std::function<IngestQueues(NetworkTaskState&)> network_ingest_spawner(const NetworkTaskInputs& inputs);
// The slots that have a body, as the network start takes them.
std::vector<TaskSpawner> wired_spawners(std::vector<TaskSpawner> slots);

}  // namespace qb::desktop
