// Kademlia across 20 DHT servers over TCP + Noise + Yamux on 127.0.0.1, ours and
// js-libp2p's (20 nodes in one node process) measured in the same run: the time of a
// PUT_VALUE query from one server (until every closest peer answered) and of a GET_VALUE
// query from a 21st node in client mode (until the first record). Every node knows every
// server. Each side runs on one thread; ours runs twice, with Nagle's algorithm on (as the
// application sets TCP) and with TCP_NODELAY. Prints medians, p95s and ratios (above 1:
// ours is faster). Usage: kad_bench [OPS]
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdio>

#include "js_side.h"
#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/kad/behaviour.h"
#include "p2p/tests/listen_util.h"

using namespace qb;
using namespace qb::p2p;
using Clock_ = std::chrono::steady_clock;

namespace {

constexpr std::size_t kServers = 20;
// These first rounds run like the others, but their times are not kept.
constexpr std::size_t kWarmup = 5;

// ok turns false when any operation fails, warm-up included. The time of a failed operation is
// still kept as a sample.
struct Measured {
  std::vector<double> put_ms, get_ms;
  bool ok = true;
};

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<kad::Behaviour> kad;
  Multiaddr addr;
};

// Reads the behaviour's events until the last step of query id and says whether it succeeded.
// Events of other queries are dropped, so only one query per behaviour may be awaited at a time.
Task<bool> finished_ok(kad::Behaviour& k, kad::QueryId id) {
  bool ok = false;
  while (true) {
    auto e = co_await k.next_event();
    auto* p = std::get_if<kad::event::OutboundQueryProgressed>(&e);
    if (!p || p->id != id) continue;
    if (auto* put = std::get_if<kad::query_result::PutRecord>(&p->result)) ok = put->result.has_value();
    // Once a record is found, ok stays true: a later step without one does not undo it. The wait
    // still goes on until the last step.
    if (auto* get = std::get_if<kad::query_result::GetRecord>(&p->result))
      ok = ok || (get->result && std::holds_alternative<kad::GetRecordOk::FoundRecord>(get->result->value));
    if (p->step.last) co_return ok;
  }
}

Task<Measured> ours(asio::any_io_executor ex, std::size_t ops, bool nodelay) {
  auto make = [&](kad::Mode mode) -> Task<Node> {
    Node n;
    net::TcpTransportConfig tcp;
    tcp.nodelay = nodelay;
    n.swarm = Swarm::create(ex, Keypair::generate(), net::TcpTransport::create(ex, tcp), SwarmConfig{});
    kad::Config cfg;
    cfg.mode = mode;
    // With both bootstrap settings emptied, the nodes know each other through the add_address
    // calls below.
    cfg.periodic_bootstrap_interval.reset();
    cfg.automatic_bootstrap_delay.reset();
    n.kad = std::make_shared<kad::Behaviour>(ex, n.swarm->local_peer_id(), cfg);
    n.swarm->add_behaviour(n.kad);
    // Port 0 lets the system choose a free port, so the real address has to be awaited before
    // other nodes can be told of it.
    n.swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    n.addr = co_await qb::p2p::testing::next_listen_address(*n.swarm);
    co_return n;
  };
  std::vector<Node> servers;
  for (std::size_t i = 0; i < kServers; ++i) servers.push_back(co_await make(kad::Mode::server));
  Node client = co_await make(kad::Mode::client);
  // Fills in 20 × 19 = 380 server entries and 20 for the client. The client's own address is given
  // to no server.
  for (auto& a : servers) {
    for (auto& b : servers)
      if (&a != &b) a.kad->add_address(b.swarm->local_peer_id(), b.addr);
    client.kad->add_address(a.swarm->local_peer_id(), a.addr);
  }
  Measured m;
  for (std::size_t k = 0; k < ops + kWarmup; ++k) {
    // Each round has a new key, so a GET can only find what the PUT of its own round stored. The
    // second run reuses the keys, but on new nodes.
    Bytes key = to_bytes("/grp/bench-" + std::to_string(getpid()) + "-" + std::to_string(k));
    auto t = Clock_::now();
    auto put = servers[0].kad->put_record(kad::Record{key, to_bytes("value " + std::to_string(k)), {}, {}});
    // If put_record is refused, the await is skipped, as there would be no query whose last step
    // could end it.
    bool put_ok = put && co_await finished_ok(*servers[0].kad, *put);
    double put_ms = std::chrono::duration<double, std::milli>(Clock_::now() - t).count();
    t = Clock_::now();
    // The GET starts only after the PUT has finished, and its clock was restarted just before.
    bool got = co_await finished_ok(*client.kad, client.kad->get_record(key));
    double get_ms = std::chrono::duration<double, std::milli>(Clock_::now() - t).count();
    if (!put_ok || !got) m.ok = false;
    if (k >= kWarmup) {
      m.put_ms.push_back(put_ms);
      m.get_ms.push_back(get_ms);
    }
  }
  // io.run() in main returns only when no work is left, so every node is stopped before the
  // coroutine ends.
  for (auto* n : {&client}) {
    n->kad->stop();
    n->swarm->shutdown();
  }
  for (auto& n : servers) {
    n.kad->stop();
    n.swarm->shutdown();
  }
  co_return m;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t ops = argc > 1 ? std::stoul(argv[1]) : 50;
  // The application leaves Nagle's algorithm on; the second run shows what it costs.
  Measured mine, mine_nodelay;
  // Each pass has its own io_context and new nodes, so no connection or record carries over.
  for (bool nodelay : {false, true}) {
    asio::io_context io;
    auto ex = asio::make_strand(io);
    auto& out = nodelay ? mine_nodelay : mine;
    // The lambda captures by reference, which works because io.run() finishes the coroutine while
    // these locals still exist.
    asio::co_spawn(
        ex, [&]() -> Task<void> { out = co_await ours(ex, ops, nodelay); }, asio::detached);
    io.run();
  }
  // Runs after both of our passes, so the two sides do not compete for the processor. The script
  // takes its arguments by position: servers, operations, warm-up.
  auto js =
      bench::run_js("tests/interop-kad", "bench.mjs",
                    std::to_string(kServers) + " " + std::to_string(ops) + " " + std::to_string(kWarmup));
  std::printf(
      "Kademlia, %zu servers all known to each other on 127.0.0.1, k=20, alpha=3; GET from a client node\n",
      kServers);
  if (!mine.ok || !mine_nodelay.ok) std::printf("warning: some of our queries failed\n");
  std::printf("%-34s %10s %10s %10s %8s %8s\n", "case (ms)", "ours", "ours-nd", "js-libp2p", "ratio",
              "ratio-nd");
  struct Row {
    const char* name;
    // A pointer to member lets one row read the same series from both of our results.
    std::vector<double> Measured::*samples;
    const char* js_field;
    double q;
  };
  Row rows[] = {{"PUT_VALUE median", &Measured::put_ms, "put_ms", 0.5},
                {"PUT_VALUE p95", &Measured::put_ms, "put_ms", 0.95},
                {"GET_VALUE median", &Measured::get_ms, "get_ms", 0.5},
                {"GET_VALUE p95", &Measured::get_ms, "get_ms", 0.95}};
  for (const auto& r : rows) {
    // With 50 samples the median is sorted index 25 (0.5 × 49 + 0.5) and the p95 index 47 (47.05
    // cut down).
    double o = bench::quantile(mine.*r.samples, r.q), nd = bench::quantile(mine_nodelay.*r.samples, r.q);
    if (!js.value) {
      std::printf("%-34s %10.2f %10.2f %10s %8s %8s\n", r.name, o, nd, "skipped", "-", "-");
      continue;
    }
    double j = bench::quantile((*js.value)[r.js_field].get<std::vector<double>>(), r.q);
    // Times are divided js over ours: 6 ms against 3 ms prints 2.00.
    std::printf("%-34s %10.2f %10.2f %10.2f %8.2f %8.2f\n", r.name, o, nd, j, j / o, j / nd);
  }
  if (!js.value) std::printf("js-libp2p lines skipped: %s\n", js.why_not.c_str());
  std::printf(
      "(ours: Nagle on as in the application; ours-nd: TCP_NODELAY; %zu operations of each kind\n"
      " after %zu to warm up; ratio above 1: ours is faster)\n",
      ops, kWarmup);
  return 0;
}
