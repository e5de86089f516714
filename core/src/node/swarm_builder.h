// Builds QuillBeam's swarm from the node key: the TCP transport behind the pre-shared-key
// layer, Noise and Yamux with the address filter in front of dials, the composed behaviour,
// the swarm-wide connection settings, and the start of the local subnet census. The result
// is handed to the network task, which owns it on its strand from then on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/src/node/behaviour.h"
#include "core/src/node/network_settings.h"
#include "net/tcp/src/tcp_transport.h"

namespace qb::core {

struct BuiltSwarm {
  std::shared_ptr<p2p::Swarm> swarm;
  NodeBehaviour behaviour;
};

struct SwarmOptions {
  std::optional<std::string> agent;
  bool relay_server = false;
  bool hubra_sync = false;
  NetworkSettings network = NetworkSettings::built_in();
  Clock* clock = &Clock::real();
};

net::TcpTransportConfig tcp_transport_config();
p2p::YamuxConfig node_yamux_config(std::size_t max_streams);
// The TCP transport with the address rule in front of every dial.
std::shared_ptr<p2p::Transport> build_tcp_transport(asio::any_io_executor strand);

std::expected<BuiltSwarm, std::string> build_swarm_with_agent(asio::any_io_executor strand,
                                                              const p2p::Keypair& keypair,
                                                              const SwarmOptions& options);

}  // namespace qb::core
