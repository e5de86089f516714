/*
 * Assembles the node's swarm from its transports, behaviours and limits. Dials go through the
 * relay client's transport first, then DNS, then the combined TCP and QUIC transports, each of
 * which sits behind its own address filter. The relay client is shared between the outermost
 * transport and the behaviours, which ties circuit dials to the protocol that opens them. Failures
 * come back as text before a swarm exists, and the last steps start the subnet census that the
 * filters rely on.
 */
#include "core/src/node/swarm_builder.h"

#include "core/src/node/address_filter.h"
#include "p2p/src/dns/transport.h"
#include "p2p/src/quic/swarm_transport.h"
#include "p2p/src/swarm/combined_transport.h"

namespace qb::core {

// An empty ttl leaves the system's default in place, and nodelay off keeps Nagle's algorithm
// running, so small writes may be held back briefly.
net::TcpTransportConfig tcp_transport_config() {
  net::TcpTransportConfig c;
  c.ttl = std::nullopt;
  c.nodelay = false;
  c.backlog = 1024;
  c.keepalive = 30s;
  return c;
}

p2p::YamuxConfig node_yamux_config(std::size_t max_streams) {
  p2p::YamuxConfig y;
  y.max_streams = max_streams;
  y.receive_window = 256 * 1024;
  y.max_buffer = 1024 * 1024;
  y.max_frame_data = 16 * 1024;
  return y;
}

p2p::QuicConfig node_quic_config() {
  p2p::QuicConfig q;
  q.handshake_timeout = 5s;
  // Must stay well below the idle timeout: at 5 s against 90 s, a quiet connection survives many
  // lost keep-alives.
  q.keep_alive_interval = 5s;
  q.idle_timeout = 90'000ms;
  q.max_concurrent_streams = 256;
  q.stream_window = 10'000'000;
  // Shared by all streams of a connection, so two streams with full 10 MB windows cannot both be
  // filled at once.
  q.connection_window = 15'000'000;
  q.path_mtu_discovery = true;
  q.mtu_upper_bound = 1452;
  return q;
}

std::shared_ptr<p2p::Transport> build_tcp_transport(asio::any_io_executor strand) {
  // The filter wraps the TCP transport itself and not the DNS layer above it, so it judges the
  // addresses that names resolve to.
  return std::make_shared<AddressFilterTransport>(net::TcpTransport::create(strand, tcp_transport_config()));
}

std::expected<std::shared_ptr<p2p::Transport>, std::string> build_quic_transport(
    asio::any_io_executor strand, const p2p::Keypair& keypair) {
  p2p::QuicSwarmTransportConfig qc;
  qc.quic = node_quic_config();
  auto quic = p2p::QuicSwarmTransport::create(strand, keypair, qc);
  if (!quic) return std::unexpected(quic.error().text());
  return std::make_shared<AddressFilterTransport>(std::move(*quic));
}

std::expected<std::shared_ptr<p2p::Transport>, std::string> build_transport(
    asio::any_io_executor strand, const p2p::Keypair& keypair, const p2p::dns::ResolverConfig& resolver) {
  // QUIC is built first because it is the part that can fail; TCP is created only once that has
  // succeeded.
  auto quic = build_quic_transport(strand, keypair);
  if (!quic) return std::unexpected(quic.error());
  std::vector<std::shared_ptr<p2p::Transport>> parts{build_tcp_transport(strand), std::move(*quic)};
  p2p::dns::DnsTransportConfig dc;
  dc.resolver = resolver;
  return std::make_shared<p2p::dns::DnsTransport>(
      strand, std::make_shared<p2p::CombinedTransport>(std::move(parts)), dc);
}

std::expected<BuiltSwarm, std::string> build_swarm_with_agent(asio::any_io_executor strand,
                                                              const p2p::Keypair& keypair,
                                                              const SwarmOptions& options) {
  // An unreadable resolver configuration fails before any behaviour is created.
  auto resolver = options.resolver ? Result<p2p::dns::ResolverConfig>(*options.resolver)
                                   : p2p::dns::system_resolver_config(options.resolv_conf);
  if (!resolver) return std::unexpected(resolver.error().text());
  // Replaces the clock even in a resolver configuration supplied by the caller, so that DNS and
  // the swarm run on the same time.
  resolver->clock = options.clock;
  BehaviourOptions bo;
  bo.agent = options.agent;
  bo.relay_server = options.relay_server;
  bo.hubra_sync = options.hubra_sync;
  bo.clock = options.clock;
  // The relay client: its transport takes "/p2p-circuit" addresses before the others; the
  // swarm runs Noise and Yamux over each circuit, without the pre-shared-key layer.
  p2p::relay::ClientConfig rc;
  rc.hop_protocol = kRelayHopProtocol;
  rc.stop_protocol = kRelayStopProtocol;
  // This one object goes to both build_behaviour and ClientTransport below; two separate clients
  // would leave circuit dials without the behaviour that serves them.
  auto relay_client = std::make_shared<p2p::relay::Client>(strand, std::move(rc));
  auto behaviour = build_behaviour(strand, keypair, relay_client, bo);
  if (!behaviour) return std::unexpected(behaviour.error());

  p2p::SwarmConfig sc;
  sc.idle_connection_timeout = 600s;
  sc.dial_concurrency = 3;
  sc.upgrade_timeout = 10s;
  sc.stream_negotiation_timeout = 10s;
  sc.max_negotiating_inbound_streams = 128;
  // Copied while the behaviour set is still here; it is moved into the result at the end.
  sc.limits = behaviour->limits;
  sc.upgrade.psk = p2p::PreSharedKey(options.network.psk);
  sc.upgrade.yamux = node_yamux_config(1024);
  sc.clock = options.clock;

  auto inner = build_transport(strand, keypair, *resolver);
  if (!inner) return std::unexpected(inner.error());
  auto transport = std::make_shared<p2p::relay::ClientTransport>(relay_client, std::move(*inner));
  auto swarm = p2p::Swarm::create(strand, keypair, std::move(transport), std::move(sc));
  // Behaviours are attached before the swarm is handed out, so the caller never drives one without
  // its protocols.
  behaviour->attach_to(*swarm);

  // Runs at once so that the first dials are checked against real subnets; the refresher skips its
  // immediate tick and would otherwise bring them only after 60 s.
  local_subnet_census();
  // The clock is dereferenced here and must not be null. The refresher from the first build keeps
  // using it, even after that swarm is gone, for as long as its executor runs.
  ensure_census_refresher(strand, *options.clock);
  return BuiltSwarm{std::move(swarm), std::move(*behaviour)};
}

}  // namespace qb::core
