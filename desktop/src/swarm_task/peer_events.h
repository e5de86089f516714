// The network task's reactions to what it learns about peers: Identify, mDNS, the relay
// client, hole punching, AutoNAT and ping. Run by the event dispatch on the network task;
// the hooks the connection events need into the same state are in peer_identify.h.
#pragma once

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

Task<void> handle_identify_event(const p2p::identify::Event& event, NetworkTaskState& state);
Task<void> handle_mdns_event(const p2p::mdns::Event& event, NetworkTaskState& state);
Task<void> handle_relay_event(const p2p::relay::ClientEvent& event, NetworkTaskState& state);
Task<void> handle_dcutr_event(const p2p::dcutr::Event& event, NetworkTaskState& state);
Task<void> handle_autonat_event(const p2p::autonat::Event& event, NetworkTaskState& state);
Task<void> handle_ping_event(const p2p::ping::Event& event, NetworkTaskState& state);

}  // namespace qb::desktop
