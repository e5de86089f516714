// The steps of the network task's reaction to a peer's Identify record: admission by
// protocol version, the desktop mark, the upgrade of relayed or public connections to the
// local network, the address under which the peer sees us, the DHT's routing table and the
// use of relay servers. Run on the network task, on the swarm's strand; none waits.
#pragma once

#include <vector>

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

// The synchronous part of one received record, in order. False when the peer was refused
// (dropped from the routing table, disconnected and recorded in filtered_peers); the
// steps that may wait run after it, and only for an admitted peer.
bool handle_identify_received(NetworkTaskState& state, const PeerId& peer, const p2p::identify::Info& info);

// A peer speaking our protocol version, or a bootstrap or relay server whatever it speaks.
bool is_admitted(NetworkTaskState& state, const PeerId& peer, const p2p::identify::Info& info);

// Registers the address under which `peer` sees us as an external address of the swarm,
// replacing the previous NAT mapping of the same IP and transport.
void handle_observed_addr(NetworkTaskState& state, const PeerId& peer, const p2p::Multiaddr& observed);

// Records a peer serving the relay hop protocol as a relay server, shows it on the status
// page, remembers it for fallback dials and listens on a circuit through it.
void handle_relay_server(NetworkTaskState& state, const PeerId& peer,
                         const std::vector<p2p::Multiaddr>& listen_addrs);

// For the connection events. A new connection of a refused peer that is no bootstrap or
// relay server is closed; true when it was.
bool refuse_filtered_connection(NetworkTaskState& state, const PeerId& peer, p2p::ConnectionId connection);
// For the connection events, after a connection closed with `remaining` others to the
// peer: forgets its ping failures, and when none remain, the peer's desktop mark.
void forget_closed_connection(NetworkTaskState& state, const PeerId& peer, p2p::ConnectionId connection,
                              std::uint32_t remaining);

}  // namespace qb::desktop
