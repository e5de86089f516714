// The network task's reactions to swarm and behaviour events. Runs on the network task
// between commands and ticks; it may wait (the loop waits with it), but never for room in
// the command channel, which only the loop drains.
#pragma once

#include <variant>

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

using NetworkEvent = std::variant<p2p::SwarmEvent, core::NodeBehaviourEvent::Event>;

Task<void> handle_swarm_event(NetworkEvent event, NetworkTaskState& state);

// The DHT branch: answers the lookups the command executor left pending.
void handle_kademlia_event(const p2p::kad::Event& event, NetworkTaskState& state);

// Closes the surplus connections of `peer` by the duplicate rule and logs them.
void close_duplicate_connections(p2p::Swarm& swarm, const ConnectionMap& connections, const PeerId& peer,
                                 std::size_t keep, TimePoint now);

}  // namespace qb::desktop
