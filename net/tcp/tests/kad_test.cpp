// Several of our Kademlia nodes in one process over TCP on 127.0.0.1: iterative lookups of
// records and providers, errors of queries and of peers, expiry and republication.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/core/framing.h"
#include "p2p/src/kad/behaviour.h"
#include "p2p/tests/listen_util.h"
#include "p2p/tests/test_util.h"

namespace qb::net::kad_test {
namespace {

using namespace qb::p2p;
using qb::p2p::testing::run;

struct KadNode {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<kad::Behaviour> kad;
  Multiaddr addr;
  PeerId id() const { return swarm->local_peer_id(); }
  void stop() {
    kad->stop();
    swarm->shutdown();
  }
};

Task<KadNode> kad_node(asio::any_io_executor ex, kad::Config cfg, Clock* clock = &Clock::real()) {
  SwarmConfig sc;
  sc.clock = clock;
  sc.idle_connection_timeout = 1000h;
  KadNode n;
  n.swarm = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), sc);
  n.kad = std::make_shared<kad::Behaviour>(ex, n.swarm->local_peer_id(), std::move(cfg));
  n.swarm->add_behaviour(n.kad);
  EXPECT_TRUE(n.swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
  n.addr = co_await qb::p2p::testing::next_listen_address(*n.swarm);
  co_return n;
}

// Every result a query reports, up to its last.
Task<std::vector<kad::QueryResult>> results_of(kad::Behaviour& k, kad::QueryId id) {
  std::vector<kad::QueryResult> out;
  while (true) {
    auto e = co_await k.next_event();
    auto* p = std::get_if<kad::event::OutboundQueryProgressed>(&e);
    if (!p || p->id != id) continue;
    out.push_back(std::move(p->result));
    if (p->step.last) co_return out;
  }
}

template <class T>
const T* as(const kad::QueryResult& r) {
  return std::get_if<T>(&r);
}

kad::Config quiet(bool store_inbound = true) {
  kad::Config c;
  c.protocol = "/test/kad/1.0.0";
  c.store_inbound = store_inbound;
  c.periodic_bootstrap_interval.reset();
  c.automatic_bootstrap_delay.reset();
  return c;
}

// ADD_PROVIDER has no response: the holder's own report says it was taken in.
Task<void> provider_arrived(kad::Behaviour& holder) {
  while (true) {
    auto e = co_await holder.next_event();
    if (auto* in = std::get_if<kad::event::InboundRequest>(&e);
        in && in->request == kad::MessageType::add_provider)
      co_return;
  }
}

// A line of nodes, each knowing only its neighbours; only the last one stores what others
// send it, so a lookup must walk the line to find anything.
TEST(Kad, LookupsWalkALineOfNodes) {
  run([](asio::any_io_executor ex) -> Task<void> {
    std::vector<KadNode> line;
    for (int i = 0; i < 6; ++i) line.push_back(co_await kad_node(ex, quiet(i == 5)));
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (i > 0) {
        EXPECT_EQ(line[i].kad->add_address(line[i - 1].id(), line[i - 1].addr), kad::RoutingUpdate::success);
      }
      if (i + 1 < line.size()) line[i].kad->add_address(line[i + 1].id(), line[i + 1].addr);
    }
    auto joiner = co_await kad_node(ex, quiet());
    joiner.kad->add_address(line[1].id(), line[1].addr);
    auto updated = joiner.kad->try_next_event();
    CO_ASSERT_TRUE(updated && std::holds_alternative<kad::event::RoutingUpdated>(*updated));
    EXPECT_TRUE(std::get<kad::event::RoutingUpdated>(*updated).is_new_peer);

    // A record put at one end is stored at the far end only.
    Bytes key = to_bytes("grp:g1"), value = to_bytes("group record");
    auto put = line[0].kad->put_record(kad::Record{key, value, std::nullopt, std::nullopt});
    CO_ASSERT_TRUE(put);
    auto put_r = co_await results_of(*line[0].kad, *put);
    auto* put_ok = as<kad::query_result::PutRecord>(put_r.back());
    CO_ASSERT_TRUE(put_ok);
    EXPECT_TRUE(put_ok->result) << kad::debug_text(put_r.back());
    EXPECT_TRUE(line[5].kad->store().get(key, Clock::real().now()));
    EXPECT_FALSE(line[3].kad->store().get(key, Clock::real().now()));
    line[0].kad->remove_record(key);

    // The joiner finds it through the line; the first record found answers.
    auto got = co_await results_of(*joiner.kad, joiner.kad->get_record(key));
    CO_ASSERT_TRUE(got.size() == 2u);
    auto* found =
        std::get_if<kad::GetRecordOk::FoundRecord>(&as<kad::query_result::GetRecord>(got[0])->result->value);
    CO_ASSERT_TRUE(found);
    EXPECT_EQ(found->record.record.value, value);
    EXPECT_EQ(found->record.peer, line[5].id());
    EXPECT_TRUE(as<kad::query_result::GetRecord>(got[1])->result);

    // A key nobody holds: NotFound, with the closest peers the query reached.
    auto missing = co_await results_of(*joiner.kad, joiner.kad->get_record(to_bytes("grp:none")));
    CO_ASSERT_TRUE(missing.size() == 1u);
    auto& miss = as<kad::query_result::GetRecord>(missing[0])->result;
    CO_ASSERT_TRUE(!miss);
    EXPECT_EQ(miss.error().kind, kad::QueryErrorKind::not_found);
    EXPECT_EQ(miss.error().closest_peers.size(), 6u);

    // Providers announced at one end are found by the joiner, with a dialable address.
    Bytes media = to_bytes("media:" + std::string(64, 'a'));
    auto prov = line[0].kad->start_providing(media);
    CO_ASSERT_TRUE(prov);
    auto prov_r = co_await results_of(*line[0].kad, *prov);
    EXPECT_TRUE(as<kad::query_result::StartProviding>(prov_r.back())->result);
    co_await provider_arrived(*line[5].kad);
    line[0].kad->stop_providing(media);
    auto provs = co_await results_of(*joiner.kad, joiner.kad->get_providers(media));
    std::set<PeerId> providers;
    for (auto& r : provs) {
      auto& gp = as<kad::query_result::GetProviders>(r)->result;
      CO_ASSERT_TRUE(gp);
      if (auto* f = std::get_if<kad::GetProvidersOk::FoundProviders>(&gp->value))
        providers.insert(f->providers.begin(), f->providers.end());
    }
    EXPECT_EQ(providers, std::set<PeerId>{line[0].id()});
    EXPECT_FALSE(joiner.kad->addresses_of_peer(line[0].id()).empty());

    // Bootstrap and closest peers.
    auto boot = joiner.kad->bootstrap();
    CO_ASSERT_TRUE(boot);
    auto boot_r = co_await results_of(*joiner.kad, *boot);
    EXPECT_TRUE(as<kad::query_result::Bootstrap>(boot_r.back())->result);
    auto alone = co_await kad_node(ex, quiet());
    EXPECT_FALSE(alone.kad->bootstrap());
    auto closest = co_await results_of(*joiner.kad, joiner.kad->get_closest_peers(key));
    EXPECT_EQ(as<kad::query_result::GetClosestPeers>(closest.back())->result->peers.size(), 6u);

    for (auto& n : line) n.stop();
    joiner.stop();
    alone.stop();
  });
}

// Garbage on a DHT stream closes that stream only; the node goes on answering.
TEST(Kad, MalformedRequestsCloseOnlyTheirStream) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = co_await kad_node(ex, quiet());
    auto b = co_await kad_node(ex, quiet());
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{b.id(), {b.addr}}));
    while (!a.swarm->is_connected(b.id())) co_await a.swarm->next_event();
    auto conn = a.swarm->connections_of(b.id()).front();
    const Bytes bad[] = {
        {0xff, 0xff, 0xff, 0x0f},        // a length beyond the packet limit
        {0x03, 0x08, 0x09, 0x12},        // an unknown message type, then a cut field
        {0x04, 0x42, 0x02, 0x0a, 0x00},  // a peer without an id
    };
    for (const auto& b_ : bad) {
      std::vector<std::string> protos{"/test/kad/1.0.0"};
      auto s = co_await a.swarm->open_stream(conn, protos);
      CO_ASSERT_TRUE(s);
      auto w = co_await io::write_all(*s->stream, b_);
      EXPECT_TRUE(w);
      std::array<std::uint8_t, 16> buf{};
      auto r = co_await s->stream->read_some(buf);
      EXPECT_TRUE(!r || *r == 0u) << hex_encode(b_);
    }
    // A provider announcing itself with a flood of addresses is stored with a few of them.
    {
      std::vector<std::string> protos{"/test/kad/1.0.0"};
      auto s = co_await a.swarm->open_stream(conn, protos);
      CO_ASSERT_TRUE(s);
      kad::WirePeer self{a.id(), {}, kad::ConnectionType::connected};
      for (int i = 0; i < 200; ++i)
        self.addrs.push_back(Multiaddr::ip_tcp("127.0.0.1", static_cast<std::uint16_t>(1000 + i)));
      kad::Message add{kad::MessageType::add_provider, to_bytes("media:x"), std::nullopt, {}, {self}};
      auto w = co_await write_length_prefixed(*s->stream, kad::encode_message(add));
      EXPECT_TRUE(w);
      co_await s->stream->close_write();
      co_await provider_arrived(*b.kad);
      auto stored = b.kad->store().providers(to_bytes("media:x"), Clock::real().now());
      CO_ASSERT_TRUE(stored.size() == 1u);
      EXPECT_EQ(stored[0].addresses.size(), 16u);
    }
    a.kad->add_address(b.id(), b.addr);
    auto closest = co_await results_of(*a.kad, a.kad->get_closest_peers(to_bytes("k")));
    EXPECT_EQ(as<kad::query_result::GetClosestPeers>(closest.back())->result->peers,
              std::vector<PeerId>{b.id()});
    a.stop();
    b.stop();
  });
}

// A peer that accepts connections and never answers: the query ends at its timeout.
TEST(Kad, QueryTimesOut) {
  ManualClock clock;  // outlives every sleeper of the run
  run([&clock](asio::any_io_executor ex) -> Task<void> {
    asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket held(ex);
    silent.async_accept(held, [](boost::system::error_code) {});
    auto a = co_await kad_node(ex, quiet(), &clock);
    a.kad->add_address(Keypair::generate().peer_id(),
                       Multiaddr::ip_tcp("127.0.0.1", silent.local_endpoint().port()));
    std::size_t idle_sleepers = clock.sleepers();
    auto id = a.kad->get_record(to_bytes("grp:x"));
    // Once the query waits on its deadline and its request on the silent peer.
    while (clock.sleepers() < idle_sleepers + 2) co_await asio::post(ex, asio::use_awaitable);
    clock.advance(61s);
    auto r = co_await results_of(*a.kad, id);
    auto& g = as<kad::query_result::GetRecord>(r.back())->result;
    CO_ASSERT_TRUE(!g);
    EXPECT_EQ(g.error().kind, kad::QueryErrorKind::timeout);
    a.stop();
    silent.close();
    held.close();
  });
}

// Under a manual clock: the publisher refreshes its record and provider at the other
// nodes every publication interval; without it they expire at the record lifetime.
TEST(Kad, RepublicationAndExpiry) {
  ManualClock clock;
  run([&clock](asio::any_io_executor ex) -> Task<void> {
    auto cfg = quiet();
    cfg.record_replication_interval.reset();  // holders must not keep each other's copies alive
    auto a = co_await kad_node(ex, cfg, &clock);
    auto b = co_await kad_node(ex, cfg, &clock);
    a.kad->add_address(b.id(), b.addr);
    TimePoint t0 = clock.now();
    Bytes key = to_bytes("grp:g2"), pkey = to_bytes("grp-member:g2");
    auto put = a.kad->put_record(kad::Record{key, to_bytes("v"), std::nullopt, std::nullopt});
    CO_ASSERT_TRUE(put);
    co_await results_of(*a.kad, *put);
    auto prov = a.kad->start_providing(pkey);
    CO_ASSERT_TRUE(prov);
    co_await results_of(*a.kad, *prov);
    co_await provider_arrived(*b.kad);
    auto held = b.kad->store().get(key, clock.now());
    CO_ASSERT_TRUE(held);
    EXPECT_EQ(held->expires, t0 + 24h);
    EXPECT_EQ(b.kad->store().providers(pkey, clock.now()).size(), 1u);

    clock.advance(8h);
    bool record_done = false, provider_done = false;
    while (!record_done || !provider_done) {
      auto e = co_await a.kad->next_event();
      auto* p = std::get_if<kad::event::OutboundQueryProgressed>(&e);
      if (!p) continue;
      if (auto* rr = as<kad::query_result::RepublishRecord>(p->result)) record_done = rr->result.has_value();
      if (auto* rp = as<kad::query_result::RepublishProvider>(p->result))
        provider_done = rp->result.has_value();
    }
    co_await provider_arrived(*b.kad);
    EXPECT_EQ(b.kad->store().get(key, clock.now())->expires, t0 + 8h + 24h);
    EXPECT_EQ(b.kad->store().providers(pkey, clock.now()).at(0).expires, t0 + 8h + 24h);

    // The publisher goes away: its copies at b outlive it by one lifetime only.
    a.stop();
    clock.advance(23h);
    EXPECT_TRUE(b.kad->store().get(key, clock.now()));
    clock.advance(2h);
    EXPECT_FALSE(b.kad->store().get(key, clock.now()));
    EXPECT_TRUE(b.kad->store().providers(pkey, clock.now()).empty());
    b.stop();
  });
}

// Bootstrap runs shortly after a peer enters an empty routing table, then on its period.
TEST(Kad, BootstrapSchedule) {
  ManualClock clock;
  run([&clock](asio::any_io_executor ex) -> Task<void> {
    kad::Config cfg;
    cfg.protocol = "/test/kad/1.0.0";
    auto a = co_await kad_node(ex, cfg, &clock);
    auto b = co_await kad_node(ex, quiet(), &clock);
    auto next_bootstrap = [&]() -> Task<bool> {
      while (true) {
        auto e = co_await a.kad->next_event();
        auto* p = std::get_if<kad::event::OutboundQueryProgressed>(&e);
        if (!p || !p->step.last) continue;
        if (auto* boot = as<kad::query_result::Bootstrap>(p->result)) co_return boot->result.has_value();
      }
    };
    std::size_t idle = clock.sleepers();
    a.kad->add_address(b.id(), b.addr);
    while (clock.sleepers() < idle + 1) co_await asio::post(ex, asio::use_awaitable);
    clock.advance(499ms);
    EXPECT_EQ(a.kad->active_queries(), 0u);
    clock.advance(1ms);
    EXPECT_TRUE(co_await next_bootstrap());
    clock.advance(300s);
    EXPECT_TRUE(co_await next_bootstrap());
    a.stop();
    b.stop();
  });
}

// A bootstrap looks up our own id, then a random id in every occupied bucket; each lookup
// reaches the peers we know.
TEST(Kad, BootstrapRefreshesEachOccupiedBucket) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = co_await kad_node(ex, quiet());
    std::vector<KadNode> known;
    for (int i = 0; i < 4; ++i) {
      known.push_back(co_await kad_node(ex, quiet()));
      a.kad->add_address(known.back().id(), known.back().addr);
    }
    auto boot = a.kad->bootstrap();
    CO_ASSERT_TRUE(boot);
    auto steps = co_await results_of(*a.kad, *boot);
    auto occupied = a.kad->routing_table().occupied_buckets();
    CO_ASSERT_TRUE(steps.size() == occupied.size() + 1);
    std::vector<PeerId> targets;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      auto& r = as<kad::query_result::Bootstrap>(steps[i])->result;
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->num_remaining, steps.size() - 1 - i);
      targets.push_back(r->peer);
    }
    EXPECT_EQ(targets[0], a.id());
    auto local = kad::key_hash(a.id());
    for (std::size_t i = 1; i < targets.size(); ++i)
      EXPECT_EQ(kad::bucket_index(kad::distance(local, kad::key_hash(targets[i]))), occupied[i - 1]);
    // Every known peer was asked for every target.
    for (auto& n : known) {
      std::set<PeerId> asked;
      while (auto e = n.kad->try_next_event())
        if (auto* in = std::get_if<kad::event::InboundRequest>(&*e);
            in && in->request == kad::MessageType::find_node)
          if (auto p = PeerId::from_bytes(in->key)) asked.insert(*p);
      EXPECT_EQ(asked, std::set<PeerId>(targets.begin(), targets.end()));
    }
    a.stop();
    for (auto& n : known) n.stop();
  });
}

// Republication of a large store: only a few queries run at once, the rest wait their
// turn and all of them run in the end.
TEST(Kad, RepublicationRunsAFewQueriesAtATime) {
  ManualClock clock;
  run([&clock](asio::any_io_executor ex) -> Task<void> {
    asio::ip::tcp::acceptor silent(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::vector<asio::ip::tcp::socket> held;
    std::function<void()> accept = [&] {
      silent.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
        if (ec) return;
        held.push_back(std::move(s));
        accept();
      });
    };
    accept();
    auto cfg = quiet();
    cfg.record_replication_interval.reset();
    cfg.max_background_queries = 3;
    auto a = co_await kad_node(ex, cfg, &clock);
    a.kad->add_address(Keypair::generate().peer_id(),
                       Multiaddr::ip_tcp("127.0.0.1", silent.local_endpoint().port()));
    constexpr std::size_t kRecords = 10;
    for (std::size_t i = 0; i < kRecords; ++i)
      EXPECT_TRUE(a.kad->store().put(
          kad::Record{to_bytes("grp:r" + std::to_string(i)), to_bytes("v"), a.id(), clock.now() + 24h},
          clock.now()));
    std::size_t idle = clock.sleepers();
    clock.advance(8h);
    std::size_t done = 0;
    while (done < kRecords) {
      std::size_t wave = std::min<std::size_t>(3, kRecords - done);
      // Each running query waits on its deadline and on its request to the silent peer.
      for (int i = 0; i < 10000 && (a.kad->active_queries() < wave || clock.sleepers() < idle + 2 * wave);
           ++i)
        co_await asio::post(ex, asio::use_awaitable);
      EXPECT_EQ(a.kad->active_queries(), wave);
      EXPECT_EQ(a.kad->queued_background_queries(), kRecords - done - wave);
      clock.advance(10s);  // the requests time out, and so the queries end
      for (std::size_t ended = 0; ended < wave;) {
        auto e = co_await a.kad->next_event();
        auto* p = std::get_if<kad::event::OutboundQueryProgressed>(&e);
        if (!p || !p->step.last) continue;
        auto* rr = as<kad::query_result::RepublishRecord>(p->result);
        CO_ASSERT_TRUE(rr);
        EXPECT_FALSE(rr->result);
        ++ended;
      }
      done += wave;
    }
    EXPECT_EQ(a.kad->queued_background_queries(), 0u);
    a.stop();
    silent.close();
  });
}

// A node that knows nobody still finds itself among the providers of a key it provides.
TEST(Kad, ALoneNodeFindsItsOwnProviders) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = co_await kad_node(ex, quiet());
    Bytes key = to_bytes("grp-member:alone");
    CO_ASSERT_TRUE(a.kad->start_providing(key));
    auto provs = co_await results_of(*a.kad, a.kad->get_providers(key));
    CO_ASSERT_TRUE(provs.size() == 2u);
    auto* first = std::get_if<kad::GetProvidersOk::FoundProviders>(
        &as<kad::query_result::GetProviders>(provs[0])->result->value);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(first->providers, std::vector<PeerId>{a.id()});
    EXPECT_TRUE(std::holds_alternative<kad::GetProvidersOk::FinishedWithNoAdditionalRecord>(
        as<kad::query_result::GetProviders>(provs[1])->result->value));
    a.stop();
  });
}

// Republication with nobody to ask: each query ends at once, the places for background
// queries come back, and the next republication runs them all again.
TEST(Kad, RepublicationWithoutPeersEndsAtOnceAndRunsAgain) {
  ManualClock clock;
  run([&clock](asio::any_io_executor ex) -> Task<void> {
    auto cfg = quiet();
    cfg.max_background_queries = 1;
    auto a = co_await kad_node(ex, cfg, &clock);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(a.kad->start_providing(to_bytes("grp-member:g" + std::to_string(i))));
    for (int round = 0; round < 2; ++round) {
      clock.advance(8h);
      for (std::size_t republished = 0; republished < 3;) {
        auto e = co_await a.kad->next_event();
        if (auto* p = std::get_if<kad::event::OutboundQueryProgressed>(&e))
          republished += as<kad::query_result::RepublishProvider>(p->result) != nullptr;
      }
      EXPECT_EQ(a.kad->active_queries(), 0u) << "round " << round;
      EXPECT_EQ(a.kad->queued_background_queries(), 0u);
    }
    a.stop();
  });
}

// An ADD_PROVIDER says whether it made the sender a provider here: a first announcement
// does, a repeated one and one refused by a full key do not.
TEST(Kad, InboundProvidersAreReportedAsNewOnlyOnce) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto holder_cfg = quiet();
    holder_cfg.store.max_providers_per_key = 1;
    auto holder = co_await kad_node(ex, holder_cfg);
    auto a = co_await kad_node(ex, quiet());
    auto b = co_await kad_node(ex, quiet());
    a.kad->add_address(holder.id(), holder.addr);
    b.kad->add_address(holder.id(), holder.addr);
    Bytes key = to_bytes("grp-member:g");
    auto announced = [&](KadNode& from) -> Task<bool> {
      auto id = from.kad->start_providing(key);
      EXPECT_TRUE(id);
      if (!id) co_return false;
      co_await results_of(*from.kad, *id);
      while (true) {
        auto e = co_await holder.kad->next_event();
        if (auto* in = std::get_if<kad::event::InboundRequest>(&e);
            in && in->request == kad::MessageType::add_provider) {
          EXPECT_EQ(in->peer, from.id());
          EXPECT_EQ(in->key, key);
          co_return in->new_provider;
        }
      }
    };
    const struct {
      KadNode* from;
      bool fresh;
      const char* what;
    } cases[] = {{&a, true, "first"}, {&a, false, "again"}, {&b, false, "key full"}};
    for (const auto& c : cases) EXPECT_EQ(co_await announced(*c.from), c.fresh) << c.what;
    auto held = holder.kad->store().providers(key, Clock::real().now());
    CO_ASSERT_TRUE(held.size() == 1u);
    EXPECT_EQ(held[0].provider, a.id());
    holder.stop();
    a.stop();
    b.stop();
  });
}

// A client-mode node asks but does not answer: it is no part of anyone's results.
TEST(Kad, ClientModeDoesNotServe) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto client_cfg = quiet();
    client_cfg.mode = kad::Mode::client;
    auto client = co_await kad_node(ex, client_cfg);
    auto server = co_await kad_node(ex, quiet());
    EXPECT_TRUE(client.swarm->supported_protocols().empty());
    server.kad->add_address(client.id(), client.addr);
    auto refused = co_await results_of(*server.kad, server.kad->get_closest_peers(to_bytes("k")));
    EXPECT_TRUE(as<kad::query_result::GetClosestPeers>(refused.back())->result->peers.empty());
    client.kad->add_address(server.id(), server.addr);
    auto asked = co_await results_of(*client.kad, client.kad->get_closest_peers(to_bytes("k")));
    EXPECT_EQ(as<kad::query_result::GetClosestPeers>(asked.back())->result->peers,
              std::vector<PeerId>{server.id()});
    client.stop();
    server.stop();
  });
}

}  // namespace
}  // namespace qb::net::kad_test
