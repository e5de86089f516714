// libp2p perf ("/perf/1.0.0") over TCP + Noise + Yamux and over QUIC, our client against
// our server with each end on a thread of its own (as two processes would run), next to the
// floors of the same machine: a plain loopback TCP pair and one core's ChaCha20-Poly1305 with
// the call Noise makes; and, when node and tests/interop's packages are there, js-libp2p's
// client and server against each other and against ours. Prints throughput and each ratio
// to our stack, and our TCP stream against the encryption floor and against the least
// encrypted stream with one thread per end (sealed frames over a blocking socket pair).
// That floor and our TCP stream alternate twice and each counts its better run, so that both
// face the machine's spread alike.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "bench/p2p_perf/perf_protocol.h"
#include "bench/p2p_perf/quic_perf.h"
#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/swarm/swarm.h"
#include "p2p/tests/js_peer.h"
#include "p2p/tests/listen_util.h"

using namespace qb;
using namespace qb::p2p;
using boost::asio::ip::tcp;

namespace {

constexpr std::size_t kTotal = 256ull * 1024 * 1024;
constexpr std::size_t kChunk = 64 * 1024;

using MakeTransport = std::function<std::shared_ptr<Transport>(asio::any_io_executor, const Keypair&)>;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One end of a perf run on a thread of its own, as two processes would run them.
struct End {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::strand<asio::io_context::executor_type> strand{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~End() {
    work.reset();
    thread.join();
  }
  // Runs `f` on this end's strand and waits for what it returns.
  template <class T>
  T run(std::function<Task<T>()> f) {
    std::promise<T> done;
    asio::co_spawn(strand, [&]() -> Task<void> { done.set_value(co_await f()); }, asio::detached);
    return done.get_future().get();
  }
};

// Upload then download rates of our client against our server over `transport`, each
// swarm on its own thread; zeros when the dial fails.
std::pair<double, double> ours_to_ours(const MakeTransport& transport, const char* listen) {
  End server_end, client_end;
  std::shared_ptr<Swarm> server, client;
  auto addr = server_end.run<Multiaddr>([&]() -> Task<Multiaddr> {
    auto key = Keypair::generate();
    server = Swarm::create(server_end.strand, key, transport(server_end.strand, key), SwarmConfig{});
    server->add_behaviour(std::make_shared<PerfServer>());
    server->listen_on(*Multiaddr::parse(listen));
    co_return co_await qb::p2p::testing::next_listen_address(*server);
  });
  auto rates = client_end.run<std::pair<double, double>>([&]() -> Task<std::pair<double, double>> {
    auto key = Keypair::generate();
    client = Swarm::create(client_end.strand, key, transport(client_end.strand, key), SwarmConfig{});
    auto id = client->dial(DialOpts{server->local_peer_id(), {addr}});
    while (id && !client->connection(*id)) {
      auto e = co_await client->next_event();
      if (std::holds_alternative<swarm_event::OutgoingConnectionError>(e)) co_return std::pair{0.0, 0.0};
    }
    if (!id) co_return std::pair{0.0, 0.0};
    double upload = co_await perf_exchange(*client, *id, kTotal, 0);
    double download = co_await perf_exchange(*client, *id, 0, kTotal);
    client->shutdown();
    co_return std::pair{upload, download};
  });
  server_end.run<bool>([&]() -> Task<bool> {
    server->shutdown();
    co_return true;
  });
  // Each swarm goes on the thread it lived on; its last work runs out before the join.
  asio::post(client_end.strand, [c = std::move(client)] {});
  asio::post(server_end.strand, [s = std::move(server)] {});
  return rates;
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

// The least any encrypted stream with one thread per end does: one thread seals Noise-sized
// frames and sends them, two to a write, over a blocking loopback socket; another receives
// and opens them. No muxer, no flow control, no event loop: what is left of the gap between
// our stream and the encrypt floor once this line is below it is the kernel's share.
double sealed_tcp_floor() {
  if (sodium_init() < 0) return 0;
  constexpr std::size_t kPlain = 65535 - 16, kFrame = 2 + 65535, kBatch = 2;
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  if (lfd < 0) return 0;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen) != 0) {
    ::close(lfd);
    return 0;
  }
  int a = ::socket(AF_INET, SOCK_STREAM, 0);
  int b = a >= 0 && ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
              ? ::accept(lfd, nullptr, nullptr)
              : -1;
  ::close(lfd);
  if (b < 0) {
    if (a >= 0) ::close(a);
    return 0;
  }
  std::uint8_t key[32] = {};
  auto nonce_of = [](std::uint64_t n, std::uint8_t out[12]) {
    std::memset(out, 0, 12);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  };
  auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    Bytes plain(kPlain, 5), out(kBatch * kFrame);
    std::uint64_t n = 0;
    for (std::size_t left = kTotal; left > 0;) {
      std::size_t used = 0;
      for (std::size_t f = 0; f < kBatch && left > 0; ++f) {
        std::size_t take = std::min(left, kPlain), len = take + 16;
        out[used] = static_cast<std::uint8_t>(len >> 8);
        out[used + 1] = static_cast<std::uint8_t>(len);
        std::uint8_t iv[12];
        nonce_of(n++, iv);
        unsigned long long clen = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + used + 2, &clen, plain.data(), take, nullptr, 0,
                                                  nullptr, iv, key);
        used += 2 + len;
        left -= take;
      }
      bool sent_all = true;
      for (std::size_t sent = 0; sent < used && sent_all;) {
        auto r = ::send(a, out.data() + sent, used - sent, MSG_NOSIGNAL);
        sent_all = r > 0;
        if (sent_all) sent += static_cast<std::size_t>(r);
      }
      if (!sent_all) break;  // the reader sees a short stream
    }
    ::shutdown(a, SHUT_WR);
  });
  Bytes raw(kFrame + 64 * 1024);
  std::size_t have = 0, got = 0;
  std::uint64_t n = 0;
  bool ok = true;
  while (ok) {
    auto r = ::recv(b, raw.data() + have, raw.size() - have, 0);
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
    std::size_t pos = 0;
    while (have - pos >= 2) {
      std::size_t len = (std::size_t{raw[pos]} << 8) | raw[pos + 1];
      if (have - pos < 2 + len) break;
      std::uint8_t iv[12];
      nonce_of(n++, iv);
      unsigned long long plen = 0;
      if (crypto_aead_chacha20poly1305_ietf_decrypt(raw.data() + pos + 2, &plen, nullptr, raw.data() + pos + 2,
                                                    len, nullptr, 0, iv, key) != 0)
        ok = false;
      got += plen;
      pos += 2 + len;
    }
    std::memmove(raw.data(), raw.data() + pos, have - pos);
    have -= pos;
  }
  sender.join();
  double secs = seconds_since(start);
  ::close(a);
  ::close(b);
  return ok && got == kTotal ? static_cast<double>(kTotal) / secs : 0;
}

// --- js-libp2p legs: tests/interop/perf.mjs as client and as server, next to ours. ---

struct JsLeg {
  std::string name;
  double upload = 0, download = 0;
  std::string error;  // why the leg has no rates
};
struct JsLegs {
  std::string skipped;  // why there are no js legs at all
  std::vector<JsLeg> legs;
};

// Why the js legs cannot run here, empty if they can.
std::string js_missing() {
  bool node = false;
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    for (std::size_t start = 0; start <= p.size();) {
      auto end = p.find(':', start);
      if (end == std::string::npos) end = p.size();
      auto dir = p.substr(start, end - start);
      if (!dir.empty() && ::access((dir + "/node").c_str(), X_OK) == 0) node = true;
      start = end + 1;
    }
  }
  if (!node) return "no node on PATH";
  if (!p2p::testing::interop_installed("interop"))
    return "no js packages in " + p2p::testing::interop_dir("interop").string() + " (run scripts/setup)";
  return {};
}

p2p::testing::JsPeerOptions js_perf(std::vector<std::string> args) {
  return p2p::testing::JsPeerOptions::of("interop")
      .with_script("perf.mjs")
      .with_args(std::move(args))
      .with_silence(300s);
}

// The js client uploading then downloading kTotal bytes against `addr` (with /p2p).
Task<JsLeg> js_client_to(asio::any_io_executor ex, std::string name, Multiaddr addr) {
  JsLeg leg;
  leg.name = std::move(name);
  p2p::testing::JsPeer js(ex, js_perf({"client", addr.to_string(), std::to_string(kTotal)}));
  auto r = co_await js.next_event("perf");
  if (r.value("event", "") != "perf") {
    leg.error = r.value("error", "the js client ended without a result");
    co_return leg;
  }
  leg.upload = static_cast<double>(kTotal) / r["upload_seconds"].get<double>();
  leg.download = static_cast<double>(kTotal) / r["download_seconds"].get<double>();
  co_return leg;
}

// Our client uploading then downloading kTotal bytes against a peer at `addr`.
Task<JsLeg> our_client_to(asio::any_io_executor ex, std::string name, PeerId peer, Multiaddr addr) {
  JsLeg leg;
  leg.name = std::move(name);
  auto client = Swarm::create(ex, Keypair::generate(), net::TcpTransport::create(ex), SwarmConfig{});
  auto id = client->dial(DialOpts{peer, {addr}});
  while (id && !client->connection(*id)) {
    auto e = co_await client->next_event();
    if (std::holds_alternative<swarm_event::OutgoingConnectionError>(e)) {
      leg.error = "dial failed";
      break;
    }
  }
  if (!id) leg.error = "dial refused";
  if (leg.error.empty()) {
    leg.upload = co_await perf_exchange(*client, *id, kTotal, 0);
    leg.download = co_await perf_exchange(*client, *id, 0, kTotal);
    if (leg.upload == 0 || leg.download == 0) leg.error = "exchange failed";
  }
  client->shutdown();
  co_return leg;
}

Task<JsLegs> js_legs(asio::any_io_executor ex) {
  JsLegs out;
  out.skipped = js_missing();
  if (!out.skipped.empty()) co_return out;
  p2p::testing::JsPeer server(ex, js_perf({"server"}));
  auto listening = co_await server.wait_for("listening", 60s);
  if (!listening) {
    out.skipped = "the js perf server did not start";
    co_return out;
  }
  auto js_addr = *Multiaddr::parse((*listening)["addrs"][0].get<std::string>());
  auto js_id = *PeerId::parse((*listening)["peer"].get<std::string>());
  out.legs.push_back(co_await js_client_to(ex, "js -> js", js_addr));
  out.legs.push_back(co_await our_client_to(ex, "ours -> js", js_id, js_addr));

  auto ours = Swarm::create(ex, Keypair::generate(), net::TcpTransport::create(ex), SwarmConfig{});
  ours->add_behaviour(std::make_shared<PerfServer>());
  ours->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  Multiaddr our_addr = (co_await qb::p2p::testing::next_listen_address(*ours))
                           .with(Protocol::p2p, ours->local_peer_id().to_bytes());
  out.legs.push_back(co_await js_client_to(ex, "js -> ours", our_addr));
  ours->shutdown();
  co_await server.finish();
  co_return out;
}

void print_js_legs(const JsLegs& js, std::pair<double, double> ours) {
  auto mib = [](double r) { return r / (1024 * 1024); };
  if (!js.skipped.empty()) {
    std::printf("%-44s %10s %8s  (%s)\n", "js-libp2p legs skipped", "-", "-", js.skipped.c_str());
    return;
  }
  // Each direction against ours in the same direction.
  for (const auto& leg : js.legs) {
    if (!leg.error.empty()) {
      std::printf("%-44s %10s %8s  (%s)\n", (leg.name + " failed").c_str(), "-", "-", leg.error.c_str());
      continue;
    }
    std::printf("%-44s %10.1f %8.2f\n", (leg.name + " upload").c_str(), mib(leg.upload),
                leg.upload / ours.first);
    std::printf("%-44s %10.1f %8.2f\n", (leg.name + " download").c_str(), mib(leg.download),
                leg.download / ours.second);
  }
}

}  // namespace

int main() {
  // The js peers live under tests/ of the source tree.
  ::setenv("QB_SOURCE_DIR", QB_SOURCE_ROOT, 0);
  auto tcp = [](asio::any_io_executor ex, const Keypair&) -> std::shared_ptr<Transport> {
    return net::TcpTransport::create(ex);
  };
  double sealed_runs[2] = {0, 0};
  std::pair<double, double> ours_runs[2];
  for (int i = 0; i < 2; ++i) {
    sealed_runs[i] = sealed_tcp_floor();
    ours_runs[i] = ours_to_ours(tcp, "/ip4/127.0.0.1/tcp/0");
  }
  // A failed run counts as failed, not as the other run's figure.
  const bool sealed_ok = sealed_runs[0] > 0 && sealed_runs[1] > 0;
  const double sealed = sealed_ok ? std::max(sealed_runs[0], sealed_runs[1]) : 0;
  const std::pair<double, double> ours{std::max(ours_runs[0].first, ours_runs[1].first),
                                       std::max(ours_runs[0].second, ours_runs[1].second)};
  auto quic = ours_to_ours(quic_transport, "/ip4/127.0.0.1/udp/0/quic-v1");
  double chacha = chacha_one_core();
  asio::io_context io;
  auto ex = asio::make_strand(io);
  double tcp_rate = 0;
  JsLegs js;
  asio::co_spawn(
      ex,
      [&]() -> Task<void> {
        tcp_rate = co_await plain_tcp(ex);
        js = co_await js_legs(ex);
      },
      asio::detached);
  io.run();
  auto mib = [](double r) { return r / (1024 * 1024); };
  double ref = ours.first;
  std::printf("Our ends each on a thread of their own; js legs with ours on one thread.\n");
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
  // The stream against what one core can encrypt with the call Noise makes.
  std::printf("%-44s %10.1f %8.2f\n", "ours -> ours upload (TCP, x encrypt floor)", mib(ours.first),
              ours.first / chacha);
  std::printf("%-44s %10.1f %8.2f\n", "ours -> ours download (TCP, x encrypt floor)", mib(ours.second),
              ours.second / chacha);
  if (sealed > 0) {
    std::printf("%-44s %10.1f %8.2f\n", "sealed frames over TCP (x encrypt floor)", mib(sealed), sealed / chacha);
    // Our stream against that least stream, in each direction.
    std::printf("%-44s %10.1f %8.2f\n", "ours -> ours upload (TCP, x sealed frames)", mib(ours.first),
                ours.first / sealed);
    std::printf("%-44s %10.1f %8.2f\n", "ours -> ours download (TCP, x sealed frames)", mib(ours.second),
                ours.second / sealed);
    std::printf("  runs in order (MiB/s): sealed %.1f, ours up %.1f down %.1f, sealed %.1f, ours up %.1f "
                "down %.1f\n",
                mib(sealed_runs[0]), mib(ours_runs[0].first), mib(ours_runs[0].second), mib(sealed_runs[1]),
                mib(ours_runs[1].first), mib(ours_runs[1].second));
  } else {
    std::printf("%-44s %10s %8s  (a socket call failed)\n", "sealed frames over TCP failed", "-", "-");
  }
  print_js_legs(js, ours);
  return 0;
}
