#include "bench/p2p_perf/quic_perf.h"

#include "bench/p2p_perf/perf_protocol.h"
#include "p2p/src/quic/swarm_transport.h"
#include "p2p/src/swarm/swarm.h"
#include "p2p/tests/listen_util.h"

using namespace qb;
using namespace qb::p2p;

qb::Task<std::pair<double, double>> quic_ours_to_ours(asio::any_io_executor ex, std::size_t total) {
  auto server_key = Keypair::generate(), client_key = Keypair::generate();
  auto server =
      Swarm::create(ex, server_key, QuicSwarmTransport::create(ex, server_key).value(), SwarmConfig{});
  server->add_behaviour(std::make_shared<PerfServer>());
  auto client =
      Swarm::create(ex, client_key, QuicSwarmTransport::create(ex, client_key).value(), SwarmConfig{});
  server->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  Multiaddr addr = co_await qb::p2p::testing::next_listen_address(*server);
  auto id = client->dial(DialOpts{server->local_peer_id(), {addr}}).value();
  while (!client->connection(id)) {
    auto e = co_await client->next_event();
    if (std::holds_alternative<swarm_event::OutgoingConnectionError>(e)) co_return std::pair{0.0, 0.0};
  }
  double upload = co_await perf_exchange(*client, id, total, 0);
  double download = co_await perf_exchange(*client, id, 0, total);
  client->shutdown();
  server->shutdown();
  co_return std::pair{upload, download};
}
