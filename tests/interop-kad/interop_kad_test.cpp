// Our Kademlia against real js-libp2p kad-dht peers (node processes on 127.0.0.1) over
// TCP + Noise + Yamux: records and providers in both directions, with our own protocol id
// and with the standard one.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/identify/behaviour.h"
#include "p2p/src/kad/behaviour.h"
#include "p2p/src/ping/behaviour.h"
#include "p2p/tests/js_peer.h"
#include "p2p/tests/listen_util.h"
#include "p2p/tests/test_util.h"

namespace qb::net::interop_kad_test {
namespace {

using namespace qb::p2p;
using qb::p2p::testing::run;

using testing::JsPeer;

// A js kad-dht peer speaking `protocol`; it stops when its stdin ends.
testing::JsPeerOptions kad_peer(const std::string& protocol) {
  // The protocol id reaches the node process through its environment, so it has to be the same
  // string that our_node puts into kad::Config for the two sides to negotiate a stream.
  return testing::JsPeerOptions::of("interop-kad")
      .with_env("QB_KAD_PROTOCOL=" + protocol)
      .stopping_on_close();
}

// One node of ours: the swarm, plus a handle to its Kademlia behaviour so that tests can start
// queries and read events. A default-constructed one holds null pointers until our_node's result
// is assigned to it.
struct Ours {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<kad::Behaviour> kad;
  Multiaddr addr;
  std::string p2p_addr() const { return addr.to_string() + "/p2p/" + swarm->local_peer_id().to_base58(); }
  void stop() {
    kad->stop();
    swarm->shutdown();
  }
};

// Builds a listening node with a fresh key, so each call yields a new peer id. It knows no peers
// yet; the caller adds addresses.
Task<Ours> our_node(asio::any_io_executor ex, const std::string& protocol) {
  Ours n;
  n.swarm = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), SwarmConfig{});
  kad::Config cfg;
  cfg.protocol = protocol;
  // Clears both bootstrap timings rather than keeping their defaults, leaving the queries to those
  // the test starts itself.
  cfg.periodic_bootstrap_interval.reset();
  cfg.automatic_bootstrap_delay.reset();
  n.kad = std::make_shared<kad::Behaviour>(ex, n.swarm->local_peer_id(), cfg);
  n.swarm->add_behaviour(std::make_shared<identify::Behaviour>(ex, identify::Config{"/qb-interop/1.0.0"}));
  n.swarm->add_behaviour(std::make_shared<ping::Behaviour>(ex, ping::Config{}));
  n.swarm->add_behaviour(n.kad);
  n.swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  // Port 0 lets the system pick a free port, so the real address is known only once the listener
  // reports it.
  n.addr = co_await qb::p2p::testing::next_listen_address(*n.swarm);
  co_return n;
}

// Stops our nodes however the test body ends, before their swarms go away.
struct StopAll {
  // Not owned: the nodes must outlive this guard.
  std::vector<Ours*> nodes;
  ~StopAll() {
    // A node without a Kademlia behaviour was never built, as when the test ends before its second
    // node is assigned.
    for (auto* n : nodes)
      if (n->kad) n->stop();
  }
};

// Reads events until the last step of query `id` and returns that step's result; `all`, when
// given, collects every step including the last. Events of other queries are consumed and dropped,
// so await one query before starting the next on the same behaviour, or its final step may be lost
// and the wait never ends.
Task<kad::QueryResult> outcome(kad::Behaviour& k, kad::QueryId id,
                               std::vector<kad::QueryResult>* all = nullptr) {
  while (true) {
    auto e = co_await k.next_event();
    auto* p = std::get_if<kad::event::OutboundQueryProgressed>(&e);
    if (!p || p->id != id) continue;
    // Copied before the last step's result is moved out below.
    if (all) all->push_back(p->result);
    if (p->step.last) co_return std::move(p->result);
  }
}

class KadInterop : public ::testing::TestWithParam<const char*> {};

TEST_P(KadInterop, RecordsAndProvidersBothWays) {
  std::string protocol = GetParam();
  run([protocol](asio::any_io_executor ex) -> Task<void> {
    JsPeer js(ex, kad_peer(protocol));
    auto hello = co_await js.next();
    CO_ASSERT_TRUE(hello.contains("peer"));
    auto js_id = *PeerId::parse(hello["peer"].get<std::string>());
    auto js_addr = *Multiaddr::parse(hello["addrs"][0].get<std::string>());
    Ours a, b;
    // Declared after both nodes, so it is destroyed first and stops them while they still exist.
    // It holds their addresses, so assigning to them later is fine.
    StopAll guard{{&a, &b}};
    a = co_await our_node(ex, protocol);
    // We know js; js learns of us once identify shows it our DHT protocol.
    EXPECT_EQ(a.kad->add_address(js_id, js_addr), kad::RoutingUpdate::success);
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{js_id, {js_addr}}));
    auto known = co_await js.ask("peers " + a.swarm->local_peer_id().to_base58());
    EXPECT_EQ(known.value("event", ""), "peers") << known.dump();

    // We put, js gets.
    auto put = a.kad->put_record(
        kad::Record{to_bytes("/grp/g1"), to_bytes("from-ours"), std::nullopt, std::nullopt});
    CO_ASSERT_TRUE(put);
    auto put_r = co_await outcome(*a.kad, *put);
    EXPECT_TRUE(std::get<kad::query_result::PutRecord>(put_r).result) << kad::debug_text(put_r);
    auto got = co_await js.ask("get /grp/g1");
    // A missing value becomes JSON null and dumps as null, so it fails the comparison instead of
    // throwing. A string dumps with its quotes, hence the escaped ones.
    EXPECT_EQ(got.value("value", nlohmann::json()).dump(), "\"from-ours\"") << got.dump();

    // js puts: the record arrives in our store, and a node of ours that knows only js
    // gets it from js.
    auto js_put = co_await js.ask("put /grp/g2 from-js");
    EXPECT_EQ(js_put.value("event", ""), "put") << js_put.dump();
    // Read once without polling, so this relies on js answering the put only after the record has
    // reached us.
    auto stored = a.kad->store().get(to_bytes("/grp/g2"), Clock::real().now());
    CO_ASSERT_TRUE(stored);
    EXPECT_EQ(to_string(stored->value), "from-js");
    b = co_await our_node(ex, protocol);
    // No explicit dial: the query itself has to connect, using this address.
    b.kad->add_address(js_id, js_addr);
    std::vector<kad::QueryResult> steps;
    // The returned last step is ignored because the record is expected in the first one.
    co_await outcome(*b.kad, b.kad->get_record(to_bytes("/grp/g2")), &steps);
    CO_ASSERT_TRUE(!steps.empty());
    auto& first = std::get<kad::query_result::GetRecord>(steps.front()).result;
    CO_ASSERT_TRUE(first);
    auto* found = std::get_if<kad::GetRecordOk::FoundRecord>(&first->value);
    CO_ASSERT_TRUE(found);
    EXPECT_EQ(to_string(found->record.record.value), "from-js");

    // We provide, js finds us.
    auto cid = co_await js.ask("cid ours-media");
    // js names the content by CID text while our calls take the raw multihash bytes, so js
    // computes both forms and the keys agree.
    auto mh = *hex_decode(cid["multihash"].get<std::string>());
    auto prov = a.kad->start_providing(mh);
    CO_ASSERT_TRUE(prov);
    auto prov_r = co_await outcome(*a.kad, *prov);
    EXPECT_TRUE(std::get<kad::query_result::StartProviding>(prov_r).result) << kad::debug_text(prov_r);
    auto js_found = co_await js.ask("findprov " + cid["cid"].get<std::string>());
    // Compares the whole array, so an extra or repeated provider fails too.
    EXPECT_EQ(js_found["providers"], nlohmann::json::array({a.swarm->local_peer_id().to_base58()}))
        << js_found.dump();

    // js provides, we find js.
    auto cid2 = co_await js.ask("cid js-media");
    auto provided = co_await js.ask("provide " + cid2["cid"].get<std::string>());
    EXPECT_EQ(provided.value("event", ""), "provided") << provided.dump();
    auto mh2 = *hex_decode(cid2["multihash"].get<std::string>());
    std::vector<kad::QueryResult> batches;
    // Providers can arrive over several steps, so all are gathered and merged into a set, where
    // repeats collapse; steps of another kind add nothing.
    co_await outcome(*b.kad, b.kad->get_providers(mh2), &batches);
    std::set<PeerId> providers;
    for (auto& r : batches)
      if (auto& g = std::get<kad::query_result::GetProviders>(r).result; g)
        if (auto* f = std::get_if<kad::GetProvidersOk::FoundProviders>(&g->value))
          providers.insert(f->providers.begin(), f->providers.end());
    EXPECT_TRUE(providers.contains(js_id));
  });
}

// The test runs once per id, each time with new nodes and a new js process.
INSTANTIATE_TEST_SUITE_P(OwnAndStandardIds, KadInterop,
                         ::testing::Values("/qlbm3/kad/1.0.0", "/ipfs/kad/1.0.0"));

}  // namespace
}  // namespace qb::net::interop_kad_test
