// Builds QuillBeam's swarm from the node key: the relay client's circuits first, then the TCP
// transport behind the pre-shared-key layer, Noise and Yamux, then QUIC (its own TLS carries
// the identity; the pre-shared key plays no part), with DNS resolution and then the address
// filter in front of dials, the composed
// behaviour, the swarm-wide connection settings, and the start of the local subnet census. The result is
// handed to the network task, which owns it on its strand from then on.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/src/node/behaviour.h"
#include "core/src/node/network_settings.h"
#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/dns/resolver.h"
#include "p2p/src/quic/config.h"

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
  // The DNS server for dns/dnsaddr dials; read from `resolv_conf` when not given.
  std::optional<p2p::dns::ResolverConfig> resolver;
  std::filesystem::path resolv_conf = "/etc/resolv.conf";
};

net::TcpTransportConfig tcp_transport_config();
p2p::YamuxConfig node_yamux_config(std::size_t max_streams);
p2p::QuicConfig node_quic_config();
// The TCP transport with the address rule in front of every dial.
std::shared_ptr<p2p::Transport> build_tcp_transport(asio::any_io_executor strand);
// The QUIC transport with the address rule in front of every dial; fails only when the TLS
// certificate of `keypair` cannot be made.
std::expected<std::shared_ptr<p2p::Transport>, std::string> build_quic_transport(asio::any_io_executor strand,
                                                                                 const p2p::Keypair& keypair);
// DNS resolution in front of build_tcp_transport, then build_quic_transport, so resolved
// addresses meet the address rule.
std::expected<std::shared_ptr<p2p::Transport>, std::string> build_transport(
    asio::any_io_executor strand, const p2p::Keypair& keypair, const p2p::dns::ResolverConfig& resolver);

std::expected<BuiltSwarm, std::string> build_swarm_with_agent(asio::any_io_executor strand,
                                                              const p2p::Keypair& keypair,
                                                              const SwarmOptions& options);

}  // namespace qb::core
