// Gossipsub on a mesh of 10 nodes over TCP + Noise + Yamux on 127.0.0.1, ours and
// js-libp2p's (10 nodes in one node process) with the same settings, measured in the same
// run: the time from a publish until every subscriber has the message (median and p95),
// and the message rate one publisher sustains with every subscriber receiving. Each side
// runs on one thread. Prints both and the ratios (above 1: ours is better).
// Usage: gossip_bench [LATENCY_MESSAGES [RATE_MESSAGES]]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>

#include "js_side.h"
#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/core/notify.h"
#include "p2p/src/gossipsub/behaviour.h"
#include "p2p/tests/listen_util.h"

using namespace qb;
using namespace boost::asio::experimental::awaitable_operators;
using namespace qb::p2p;
using Clock_ = std::chrono::steady_clock;

namespace {

constexpr std::size_t kNodes = 10;
constexpr std::size_t kSize = 256;
constexpr std::size_t kWindow = 256;
constexpr std::size_t kWarmup = 20;
const std::string kTopic = "bench/topic";

struct Measured {
  std::vector<double> latency_ms;
  double rate = 0;
  bool lost = false;
};

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<gossipsub::Behaviour> gs;
  Multiaddr addr;
};

Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

Task<Measured> ours(asio::any_io_executor ex, std::size_t latency_messages, std::size_t rate_messages) {
  std::vector<Node> nodes(kNodes);
  for (auto& n : nodes) {
    n.swarm = Swarm::create(ex, Keypair::generate(), net::TcpTransport::create(ex), SwarmConfig{});
    gossipsub::Config cfg;
    cfg.message_id_fn = gossipsub::data_sha256_message_id;
    cfg.heartbeat_initial_delay = 100ms;
    cfg.heartbeat_interval = 1s;
    n.gs = *gossipsub::Behaviour::create(ex, cfg);
    n.swarm->add_behaviour(n.gs);
    n.swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    n.addr = co_await qb::p2p::testing::next_listen_address(*n.swarm);
    (void)n.gs->subscribe(kTopic);
  }
  for (std::size_t i = 1; i < kNodes; ++i)
    for (std::size_t j = 0; j < i; ++j)
      (void)nodes[i].swarm->dial(DialOpts{nodes[j].swarm->local_peer_id(), {nodes[j].addr}});

  // Per message index: how many subscribers have it; `completed` counts those all have.
  std::vector<std::size_t> received;
  std::size_t completed = 0;
  auto last_completion = Clock_::now();
  Notify progress(ex), stop(ex);
  bool stopping = false;
  std::size_t listening = 0;
  auto listen = [&](Node& n) -> Task<void> {
    ++listening;
    while (!stopping) {
      // The operator flattens the event variant: the stop is its monostate.
      auto any = co_await (n.gs->next_event() || stop.wait());
      if (std::holds_alternative<std::monostate>(any)) break;
      auto* m = std::get_if<gossipsub::event::Message>(&any);
      if (!m || m->message.data.size() < 4) continue;
      auto& d = m->message.data;
      std::size_t idx =
          (std::size_t{d[0]} << 24) | (std::size_t{d[1]} << 16) | (std::size_t{d[2]} << 8) | d[3];
      if (idx >= received.size()) received.resize(idx + 1);
      if (++received[idx] == kNodes - 1) {
        ++completed;
        last_completion = Clock_::now();
        progress.notify_all();
      }
    }
    --listening;
  };
  for (std::size_t i = 1; i < kNodes; ++i) asio::co_spawn(ex, listen(nodes[i]), asio::detached);
  for (int i = 0; i < 1200; ++i) {
    bool ready = std::all_of(nodes.begin(), nodes.end(), [](const Node& n) {
      return n.gs->peers_of_topic(kTopic).size() == kNodes - 1 && n.gs->mesh_peers(kTopic).size() >= 5;
    });
    if (ready) break;
    co_await pause(50ms);
  }

  std::uint64_t salt = static_cast<std::uint64_t>(Clock_::now().time_since_epoch().count());
  std::size_t next = 0;
  auto message = [&](std::size_t idx) {
    Bytes b(kSize, 0x61);
    for (int i = 0; i < 4; ++i)
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(idx >> (24 - 8 * i));
    // Ids come from the data: each message unique, in every run.
    for (int i = 0; i < 8; ++i)
      b[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(salt >> (8 * i));
    return b;
  };
  // A message that never reaches everyone ends the measurement instead of hanging it.
  bool lost = false;
  auto wait_completed = [&](std::size_t n) -> Task<void> {
    auto deadline = Clock_::now() + 10s;
    while (completed < n && !lost) {
      co_await (progress.wait() || pause(10ms));
      if (Clock_::now() > deadline) lost = true;
    }
  };
  auto& pub = *nodes[0].gs;
  Measured r;
  for (std::size_t k = 0; k < latency_messages + kWarmup; ++k) {
    std::size_t idx = next++;
    auto start = Clock_::now();
    auto data = message(idx);
    (void)pub.publish(kTopic, data);
    co_await wait_completed(idx + 1);
    if (lost) break;
    if (k >= kWarmup)
      r.latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock_::now() - start).count());
  }
  std::size_t base = completed, published = 0;
  auto t0 = Clock_::now();
  while (published < rate_messages && !lost) {
    while (published < rate_messages && published - (completed - base) < kWindow) {
      auto data = message(next++);
      (void)pub.publish(kTopic, data);
      ++published;
    }
    co_await wait_completed(base + published - kWindow + 1 > base ? base + published - kWindow + 1 : base);
    // Let the writers run before the next burst.
    co_await asio::post(ex, asio::use_awaitable);
  }
  co_await wait_completed(base + rate_messages);
  r.lost = lost;
  // Up to the last message everyone had, so that a lost one's wait does not count.
  r.rate =
      static_cast<double>(completed - base) / std::chrono::duration<double>(last_completion - t0).count();
  stopping = true;
  stop.notify_all();
  while (listening > 0) co_await pause(1ms);
  for (auto& n : nodes) {
    n.gs->stop();
    n.swarm->shutdown();
  }
  co_return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t latency_messages = argc > 1 ? std::stoul(argv[1]) : 300;
  std::size_t rate_messages = argc > 2 ? std::stoul(argv[2]) : 5000;
  Measured mine;
  {
    asio::io_context io;
    auto ex = asio::make_strand(io);
    asio::co_spawn(
        ex, [&]() -> Task<void> { mine = co_await ours(ex, latency_messages, rate_messages); },
        asio::detached);
    io.run();
  }
  auto js = bench::run_js("tests/interop-gossipsub", "bench.mjs",
                          std::to_string(kNodes) + " " + std::to_string(latency_messages) + " " +
                              std::to_string(rate_messages) + " " + std::to_string(kSize) + " " +
                              std::to_string(kWindow));
  std::printf(
      "gossipsub, %zu nodes all connected on 127.0.0.1, D=6, flood publishing, signed %zu-byte messages\n",
      kNodes, kSize);
  std::printf("%-40s %12s %12s %8s\n", "case", "ours", "js-libp2p", "ratio");
  if (mine.lost) std::printf("warning: a message of ours did not reach every subscriber within 10 s\n");
  double our_med = bench::quantile(mine.latency_ms, 0.5), our_p95 = bench::quantile(mine.latency_ms, 0.95);
  if (!js.value) {
    std::printf("%-40s %12.2f %12s %8s\n", "latency to all, median (ms)", our_med, "skipped", "-");
    std::printf("%-40s %12.2f %12s %8s\n", "latency to all, p95 (ms)", our_p95, "skipped", "-");
    std::printf("%-40s %12.0f %12s %8s\n", "rate, all receiving (msg/s)", mine.rate, "skipped", "-");
    std::printf("js-libp2p lines skipped: %s\n", js.why_not.c_str());
    return 0;
  }
  std::vector<double> js_lat = (*js.value)["latency_ms"].get<std::vector<double>>();
  double js_med = bench::quantile(js_lat, 0.5), js_p95 = bench::quantile(js_lat, 0.95);
  double js_rate = (*js.value)["rate"].get<double>();
  if (js.value->value("lost", false))
    std::printf(
        "warning: a js-libp2p message did not reach every subscriber within 10 s; rate over the %d before "
        "it\n",
        js.value->value("rate_messages", 0));
  // Latency: js over ours; rate: ours over js. Both above 1 when ours is better.
  std::printf("%-40s %12.2f %12.2f %8.2f\n", "latency to all, median (ms)", our_med, js_med,
              js_med / our_med);
  std::printf("%-40s %12.2f %12.2f %8.2f\n", "latency to all, p95 (ms)", our_p95, js_p95, js_p95 / our_p95);
  std::printf("%-40s %12.0f %12.0f %8.2f\n", "rate, all receiving (msg/s)", mine.rate, js_rate,
              mine.rate / js_rate);
  std::printf("(%zu latency samples, %zu messages for the rate, window %zu)\n", mine.latency_ms.size(),
              rate_messages, kWindow);
  return 0;
}
