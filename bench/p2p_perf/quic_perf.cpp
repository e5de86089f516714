#include "bench/p2p_perf/quic_perf.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>

#include "p2p/src/quic/swarm_transport.h"
#include "p2p/src/swarm/swarm.h"
#include "p2p/tests/listen_util.h"

using namespace qb;
using namespace qb::p2p;

namespace {

constexpr std::size_t kChunk = 64 * 1024;
const char* const kPerf = "/perf/1.0.0";

// The perf server: reads the 8-byte size to send back, drains the upload, then sends.
class QuicPerfServer final : public p2p::Behaviour {
 public:
  std::vector<std::string> inbound_protocols() const override { return {kPerf}; }
  void on_inbound_stream(const ConnectionInfo&, std::unique_ptr<io::ByteStream> s,
                         const std::string&) override {
    asio::co_spawn(swarm_->executor(), serve(std::move(s)), asio::detached);
  }

 private:
  static Task<void> serve(std::unique_ptr<io::ByteStream> s) {
    std::uint8_t head[8];
    if (!co_await io::read_exact(*s, head)) co_return;
    std::uint64_t down = 0;
    for (auto b : head) down = (down << 8) | b;
    Bytes buf(kChunk);
    while (true) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) break;
    }
    while (down > 0) {
      std::size_t n = std::min<std::uint64_t>(down, buf.size());
      if (!co_await io::write_all(*s, ByteSpan(buf).first(n))) co_return;
      down -= n;
    }
    co_await s->close_write();
  }
};

Task<double> run_one(Swarm& client, ConnectionId id, std::uint64_t up, std::uint64_t down) {
  std::vector<std::string> protos{kPerf};
  auto opened = co_await client.open_stream(id, protos);
  if (!opened) co_return 0.0;
  auto& s = *opened->stream;
  auto start = std::chrono::steady_clock::now();
  std::uint8_t head[8];
  for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(down >> (56 - 8 * i));
  co_await io::write_all(s, head);
  Bytes buf(kChunk, 0xab);
  for (std::uint64_t left = up; left > 0;) {
    std::size_t n = std::min<std::uint64_t>(left, buf.size());
    co_await io::write_all(s, ByteSpan(buf).first(n));
    left -= n;
  }
  co_await s.close_write();
  std::uint64_t got = 0;
  while (true) {
    auto n = co_await s.read_some(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return static_cast<double>(up + got) / secs;
}

}  // namespace

qb::Task<std::pair<double, double>> quic_ours_to_ours(asio::any_io_executor ex, std::size_t total) {
  auto server_key = Keypair::generate(), client_key = Keypair::generate();
  auto server =
      Swarm::create(ex, server_key, QuicSwarmTransport::create(ex, server_key).value(), SwarmConfig{});
  server->add_behaviour(std::make_shared<QuicPerfServer>());
  auto client =
      Swarm::create(ex, client_key, QuicSwarmTransport::create(ex, client_key).value(), SwarmConfig{});
  server->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
  Multiaddr addr = co_await qb::p2p::testing::next_listen_address(*server);
  auto id = client->dial(DialOpts{server->local_peer_id(), {addr}}).value();
  while (!client->connection(id)) {
    auto e = co_await client->next_event();
    if (std::holds_alternative<swarm_event::OutgoingConnectionError>(e)) co_return std::pair{0.0, 0.0};
  }
  double upload = co_await run_one(*client, id, total, 0);
  double download = co_await run_one(*client, id, 0, total);
  client->shutdown();
  server->shutdown();
  co_return std::pair{upload, download};
}
