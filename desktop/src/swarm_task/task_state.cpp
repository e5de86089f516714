/*
 * Builds the network task's state over a fresh swarm in two steps: an aggregate of the parts
 * handed in, then the two members that need the swarm's executor.
 */
#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

std::unique_ptr<NetworkTaskState> make_network_task_state(core::BuiltSwarm built,
                                                          NetworkCommandChannel commands,
                                                          std::shared_ptr<AppState> shared,
                                                          std::shared_ptr<AppHandle> app, Clock& clock) {
  auto st = std::make_unique<NetworkTaskState>(NetworkTaskState{
      .swarm = built.swarm,
      .behaviour = built.behaviour,
      .node_events = nullptr,
      .commands = std::move(commands),
      .shared = std::move(shared),
      .app = std::move(app),
      .clock = &clock,
  });
  // Both wait for the aggregate because they read the executor through st->swarm; node_events is
  // null until here.
  st->node_events = std::make_shared<core::NodeEvents>(st->swarm->executor(), st->behaviour);
  st->hls_regen = std::make_shared<HlsRegenPermit>(st->swarm->executor());
  return st;
}

}  // namespace qb::desktop
