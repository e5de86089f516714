// The network task's reactions to a new listen address (the page is told, the reachable IP
// versions are worked out, the first TCP and QUIC ports are kept for the router's port
// mapping, and a known public IPv4 address is announced on the listened ports) and to the
// notice that a dial started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

// The ip_stack text after a listen address: "IPv4", "IPv6" or "IPv4 + IPv6" once a usable
// address of that version was seen; loopback, unspecified and link-local ones do not count.
std::string next_ip_stack(std::string_view ip_stack, std::string_view listen_address);

// The decimal port after the first "/tcp/" (resp. "/udp/"), up to the next "/".
std::optional<std::uint16_t> tcp_port_of(std::string_view address);
std::optional<std::uint16_t> udp_port_of(std::string_view address);

void on_new_listen_addr(const p2p::swarm_event::NewListenAddr& e, NetworkTaskState& state);
void on_dialing(const p2p::swarm_event::Dialing& e, NetworkTaskState& state);

}  // namespace qb::desktop
