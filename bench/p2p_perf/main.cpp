// libp2p perf ("/perf/1.0.0") over TCP + Noise + Yamux, our client against our server, next
// to the floors of the same machine: a plain loopback TCP pair and one core's
// ChaCha20-Poly1305. Prints throughput and each ratio to our stack.
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>

#include "bench/p2p_perf/quic_perf.h"
#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/swarm/swarm.h"

using namespace qb;
using namespace qb::p2p;
using boost::asio::ip::tcp;

namespace {

constexpr std::size_t kTotal = 256ull * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The perf server: reads the 8-byte size to send back, drains the upload, then sends.
class PerfServer final : public p2p::Behaviour, public std::enable_shared_from_this<PerfServer> {
 public:
  std::vector<std::string> inbound_protocols() const override { return {"/perf/1.0.0"}; }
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

Task<std::pair<double, double>> ours_to_ours(asio::any_io_executor ex) {
  SwarmConfig cfg;
  auto server = Swarm::create(ex, Keypair::generate(), net::TcpTransport::create(ex), cfg);
  server->add_behaviour(std::make_shared<PerfServer>());
  auto client = Swarm::create(ex, Keypair::generate(), net::TcpTransport::create(ex), cfg);
  server->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  Multiaddr addr;
  while (true) {
    auto e = co_await server->next_event();
    if (auto* l = std::get_if<swarm_event::NewListenAddr>(&e)) {
      addr = l->address;
      break;
    }
  }
  auto id = client->dial(DialOpts{server->local_peer_id(), {addr}}).value();
  while (!client->connection(id)) co_await client->next_event();
  auto run_one = [&](std::uint64_t up, std::uint64_t down) -> Task<double> {
    std::vector<std::string> protos{"/perf/1.0.0"};
    auto s = std::move((co_await client->open_stream(id, protos)).value().stream);
    auto start = std::chrono::steady_clock::now();
    std::uint8_t head[8];
    for (int i = 0; i < 8; ++i) head[i] = static_cast<std::uint8_t>(down >> (56 - 8 * i));
    co_await io::write_all(*s, head);
    Bytes buf(kChunk, 0xab);
    for (std::uint64_t left = up; left > 0;) {
      std::size_t n = std::min<std::uint64_t>(left, buf.size());
      co_await io::write_all(*s, ByteSpan(buf).first(n));
      left -= n;
    }
    co_await s->close_write();
    std::uint64_t got = 0;
    while (true) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) break;
      got += *n;
    }
    co_return static_cast<double>(up + got) / seconds_since(start);
  };
  double upload = co_await run_one(kTotal, 0);
  double download = co_await run_one(0, kTotal);
  client->shutdown();
  server->shutdown();
  co_return std::pair{upload, download};
}

Task<double> plain_tcp(asio::any_io_executor ex) {
  tcp::acceptor acc(ex, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ex), b(ex);
  co_await a.async_connect(acc.local_endpoint(), asio::use_awaitable);
  b = co_await acc.async_accept(asio::use_awaitable);
  auto start = std::chrono::steady_clock::now();
  auto writer = [&]() -> Task<void> {
    Bytes buf(kChunk, 1);
    for (std::size_t left = kTotal; left > 0; left -= kChunk)
      co_await asio::async_write(a, asio::buffer(buf), asio::use_awaitable);
    a.shutdown(tcp::socket::shutdown_send);
  };
  auto reader = [&]() -> Task<void> {
    Bytes buf(kChunk);
    boost::system::error_code ec;
    while (!ec) co_await b.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  };
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (writer() && reader());
  co_return static_cast<double>(kTotal) / seconds_since(start);
}

double chacha_one_core() {
  if (sodium_init() < 0) return 0;
  Bytes in(kChunk, 3), out(kChunk + 16);
  std::uint8_t key[32] = {}, nonce[12] = {};
  auto start = std::chrono::steady_clock::now();
  for (std::size_t done = 0; done < kTotal; done += kChunk) {
    unsigned long long len = 0;
    nonce[0]++;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &len, in.data(), in.size(), nullptr, 0, nullptr,
                                              nonce, key);
  }
  return static_cast<double>(kTotal) / seconds_since(start);
}

}  // namespace

int main() {
  asio::io_context io;
  auto ex = asio::make_strand(io);
  std::pair<double, double> ours{}, quic{};
  double tcp_rate = 0;
  asio::co_spawn(
      ex,
      [&]() -> Task<void> {
        ours = co_await ours_to_ours(ex);
        tcp_rate = co_await plain_tcp(ex);
        quic = co_await quic_ours_to_ours(ex, kTotal);
      },
      asio::detached);
  io.run();
  double chacha = chacha_one_core();
  auto mib = [](double r) { return r / (1024 * 1024); };
  double ref = ours.first;
  std::printf("%-44s %10s %8s\n", "case", "MiB/s", "x ours");
  std::printf("%-44s %10.1f %8.2f\n", "ours -> ours upload (TCP+Noise+Yamux)", mib(ours.first), 1.0);
  std::printf("%-44s %10.1f %8.2f\n", "ours -> ours download", mib(ours.second), ours.second / ref);
  std::printf("%-44s %10.1f %8.2f\n", "plain TCP socket pair (no encryption)", mib(tcp_rate), tcp_rate / ref);
  // QUIC against our TCP in the same direction.
  std::printf("%-44s %10.1f %8.2f\n", "ours -> ours upload (QUIC, x our TCP upload)", mib(quic.first),
              quic.first / ours.first);
  std::printf("%-44s %10.1f %8.2f\n", "ours -> ours download (QUIC, x our TCP down)", mib(quic.second),
              quic.second / ours.second);
  std::printf("%-44s %10.1f %8.2f\n", "ChaCha20-Poly1305 on one core", mib(chacha), chacha / ref);
  std::printf("%-44s %10s %8s\n", "js-libp2p cases", "n/a", "-");
  return 0;
}
