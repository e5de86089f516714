// The network task's reactions to connections opening and closing: the books of connected
// peers and open connections, the connection counters and bootstrap entries the page shows,
// duplicate trimming, the routing table and the throttled DHT bootstrap.
#pragma once

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

inline constexpr Duration kKadBootstrapThrottle = std::chrono::seconds(120);
inline constexpr Duration kDirectoryRequestInterval = std::chrono::seconds(300);
inline constexpr Duration kDirectoryRequestDelay = std::chrono::seconds(2);

// At `at` on the handle's clock, asks the peer for the whole directory; nobody waits for it.
void request_directory_from_new_peer(const NetworkHandle& net, PeerId peer, TimePoint at);

// DIRECT for an /ip4/ or /ip6/ address that is not relayed; RELAY for anything else.
bool is_direct_route(std::string_view remote_address);

// direct_connections and relay_connections recounted from the open connections of peers
// outside relay_server_peers.
void recount_connections(NetworkTaskState& state);

void on_connection_established(const p2p::swarm_event::ConnectionEstablished& e, NetworkTaskState& state);
void on_connection_closed(const p2p::swarm_event::ConnectionClosed& e, NetworkTaskState& state);

}  // namespace qb::desktop
