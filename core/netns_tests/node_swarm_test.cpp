/*
 * Builds complete nodes and lets them meet over loopback, checking identify, gossip, record
 * storage, pre-shared keys, name resolution, relaying and mDNS, with a few checks that need no
 * traffic. The fixture's run() drives a test coroutine on one strand under a time limit, make()
 * builds the nodes for it and listen() gives an address to dial. Events reach a test by two ways:
 * the behaviours' events through until(), which keeps what it reads, and connection events
 * straight from the swarm's next_event(), where an event read is gone. The networked tests shut
 * their swarms down at the end of the coroutine.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <cstdlib>

#include "core/src/node/swarm_builder.h"
#include "p2p/tests/dns_fixture.h"
#include "p2p/tests/listen_util.h"

namespace qb::core::node_swarm_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace se = p2p::swarm_event;

// Two or three nodes on one strand of a private io_context, all on 127.0.0.1.
class NodeSwarmTest : public ::testing::Test {
 protected:
  // SetUp runs before the test body, so the variable is set by the time make() builds a node;
  // TearDown removes it again for tests outside this fixture in the same process.
  void SetUp() override { ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1); }
  void TearDown() override { ::unsetenv("QUILLNODE_ALLOW_LOOPBACK"); }

  struct Node {
    BuiltSwarm built;
    // Declared after `built`, from whose behaviour it is made, and so destroyed before it.
    std::unique_ptr<NodeEvents> events;
    std::vector<NodeBehaviourEvent::Event> seen;  // every event read so far, in order
    p2p::Swarm& swarm() { return *built.swarm; }
    NodeBehaviour& b() { return built.behaviour; }
  };

  Node make(asio::any_io_executor strand, SwarmOptions opts = {}) {
    // A fixed default agent lets the identify checks compare an exact string; a test may still
    // pass its own.
    opts.agent = opts.agent.value_or("quillbeam-desktop/0123456789");
    // A fresh key pair for each node gives each its own peer id, which the dials and event filters
    // rely on.
    auto built = build_swarm_with_agent(strand, p2p::Keypair::generate(), opts);
    EXPECT_TRUE(built) << (built ? "" : built.error());
    Node n{std::move(*built), nullptr, {}};
    n.events = std::make_unique<NodeEvents>(strand, n.b());
    return n;
  }

  // Listens on a loopback port and returns the address with /p2p.
  static Task<p2p::Multiaddr> listen(Node& n) {
    // Port 0 lets the system choose, so tests do not collide on a port. The real number is known
    // only from the reported address, which is why the next one is awaited before /p2p is added.
    auto l = n.swarm().listen_on(p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value());
    EXPECT_TRUE(l);
    auto a = co_await p2p::testing::next_listen_address(n.swarm());
    co_return a.with(p2p::Protocol::p2p, n.swarm().local_peer_id().to_bytes());
  }

  // Waits for the first node event, earlier ones included, that `pick` accepts.
  template <class F>
  static Task<void> until(Node& n, F pick) {
    // Events read while waiting for something else are looked at first: a subscription that
    // arrived during the identify wait is still found here. The scan ends before the first
    // push_back, so no reference into the vector is held while it grows.
    for (const auto& e : n.seen) {
      if (pick(e)) co_return;
    }
    while (true) {
      // Stored before `pick` sees it, so later waits can find it too. There is no limit here; the
      // 60 s in run() ends a wait that never succeeds.
      n.seen.push_back(co_await n.events->next());
      if (pick(n.seen.back())) co_return;
    }
  }

  // Blocks until the body ends or 60 s pass. `body` lives in this frame for the whole of io.run(),
  // so the captures of a test's lambda remain valid across its suspensions.
  void run(std::function<Task<void>(asio::any_io_executor)> body) {
    asio::io_context io;
    auto strand = asio::make_strand(io);
    bool done = false;
    asio::co_spawn(
        strand,
        [&]() -> Task<void> {
          // A hang fails the test instead of blocking the suite.
          auto r = co_await (body(strand) || Clock::real().sleep_for(60s));
          // The operator || gives a variant of whichever side finished first: index 0 is the body,
          // index 1 the sleep.
          EXPECT_EQ(r.index(), 0u) << "timed out";
          done = true;
          // The nodes' own reads and timers could keep run() going after the body has ended, so
          // the context is stopped explicitly.
          io.stop();
        },
        asio::detached);
    io.run();
    // Catches a context that ran out of work, or was stopped, before the body finished.
    EXPECT_TRUE(done);
  }
};

TEST_F(NodeSwarmTest, TwoNodesIdentifyGossipAndStoreARecord) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = make(strand);
    auto b = make(strand);
    const auto topic = group_topic("g1");
    EXPECT_EQ(topic, "qlbm3/group/g1");
    EXPECT_TRUE(a.b().gossipsub->subscribe(topic));
    EXPECT_TRUE(b.b().gossipsub->subscribe(topic));
    auto addr_a = co_await listen(a);
    auto addr_b = co_await listen(b);
    EXPECT_TRUE(b.swarm().dial(p2p::DialOpts{a.swarm().local_peer_id(), {addr_a}}));

    // Identify: each side sees the other's agent and the network's protocol version.
    auto identified = [](Node& n) {
      // `pick` is passed by value into the coroutine's frame, so this temporary lambda may go away
      // while the wait is still suspended. The expectations inside it run only for a Received
      // event.
      return until(n, [](const NodeBehaviourEvent::Event& e) {
        auto* id = std::get_if<p2p::identify::Event>(&e);
        if (!id) return false;
        auto* got = std::get_if<p2p::identify::event::Received>(id);
        if (!got) return false;
        EXPECT_EQ(got->info.agent_version, "quillbeam-desktop/0123456789");
        EXPECT_EQ(got->info.protocol_version, "/qlbm3/1.0.0");
        auto& ps = got->info.protocols;
        EXPECT_NE(std::find(ps.begin(), ps.end(), "/qlbm3/sync/1.0.0"), ps.end());
        // The hubra protocol is off in default options, so a default node must not advertise it.
        EXPECT_EQ(std::find(ps.begin(), ps.end(), "/qlbm3/hubra-sync/1.0.0"), ps.end());
        return true;
      });
    };
    // Both waits must finish; with && neither side's order matters.
    co_await (identified(a) && identified(b));

    // Gossip: b publishes once a's subscription is known; a receives the data.
    co_await until(b, [&](const NodeBehaviourEvent::Event& e) {
      auto* g = std::get_if<p2p::gossipsub::Event>(&e);
      auto* s = g ? std::get_if<p2p::gossipsub::event::Subscribed>(g) : nullptr;
      return s && s->topic == topic;
    });
    const Bytes hello = to_bytes("hello group");
    auto id = b.b().gossipsub->publish(topic, hello);
    EXPECT_TRUE(id);
    auto dup = b.b().gossipsub->publish(topic, hello);  // same data, same id: a duplicate
    EXPECT_FALSE(dup);
    co_await until(a, [&](const NodeBehaviourEvent::Event& e) {
      auto* g = std::get_if<p2p::gossipsub::Event>(&e);
      auto* m = g ? std::get_if<p2p::gossipsub::event::Message>(g) : nullptr;
      if (!m) return false;
      EXPECT_EQ(m->message.data, hello);
      EXPECT_EQ(m->message.source, b.swarm().local_peer_id());
      // The id is the digest's hex text as bytes, 64 of them, not the 32 raw bytes.
      EXPECT_EQ(m->message_id, to_bytes(sha256_hex(hello)));
      return true;
    });

    // DHT: a record put by a lands in b's store.
    a.b().kademlia->add_address(b.swarm().local_peer_id(), addr_b.without_trailing_peer());
    p2p::kad::Record rec{to_bytes("grp:g1"), to_bytes("group record"), std::nullopt, std::nullopt};
    EXPECT_TRUE(a.b().kademlia->put_record(rec, 1));
    co_await until(a, [](const NodeBehaviourEvent::Event& e) {
      auto* k = std::get_if<p2p::kad::Event>(&e);
      auto* q = k ? std::get_if<p2p::kad::event::OutboundQueryProgressed>(k) : nullptr;
      if (!q) return false;
      // Progress of other kinds of query is passed over; only a PutRecord result ends the wait,
      // whether it succeeded or not.
      auto* put = std::get_if<p2p::kad::query_result::PutRecord>(&q->result);
      if (put) {
        EXPECT_TRUE(put->result);
      }
      return put != nullptr;
    });
    const Bytes key = to_bytes("grp:g1");
    // The lookup takes the current time, and it is read from b's own clock.
    auto stored = b.b().kademlia->store().get(key, b.swarm().clock().now());
    EXPECT_TRUE(stored);
    // EXPECT_TRUE does not stop the test, and the ASSERT macros contain a plain return, which a
    // coroutine may not have. The check therefore needs its own guard before the dereference.
    if (stored) {
      EXPECT_EQ(stored->value, to_bytes("group record"));
    }
    a.swarm().shutdown();
    b.swarm().shutdown();
  });
}

TEST_F(NodeSwarmTest, AnotherPreSharedKeyCannotConnect) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = make(strand);
    SwarmOptions other;
    // XOR with 0xff flips every bit of the byte, so the key differs from the default whatever that
    // byte holds.
    other.network.psk[0] ^= 0xff;
    auto c = make(strand, other);
    auto addr_a = co_await listen(a);
    EXPECT_TRUE(c.swarm().dial(p2p::DialOpts{a.swarm().local_peer_id(), {addr_a}}));
    // The dial was accepted as an attempt; its failure comes as an event. Unrelated events are
    // skipped, and a connection seen before the error fails the test.
    while (true) {
      auto e = co_await c.swarm().next_event();
      EXPECT_FALSE(std::holds_alternative<se::ConnectionEstablished>(e));
      if (std::holds_alternative<se::OutgoingConnectionError>(e)) break;
    }
    EXPECT_FALSE(c.swarm().is_connected(a.swarm().local_peer_id()));
    a.swarm().shutdown();
    c.swarm().shutdown();
  });
}

// The node's QUIC listen address covers every interface (only lo here); another node
// reaches it over QUIC and identifies it there. A node with another pre-shared key gets
// through over QUIC, where the key plays no part, but never over TCP.
TEST_F(NodeSwarmTest, QuicListenerOnAllInterfacesIsReachedWhateverTheKey) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = make(strand);
    auto b = make(strand);
    SwarmOptions other;
    other.network.psk[0] ^= 0xff;
    auto c = make(strand, other);
    p2p::Multiaddr tcp, quic;
    for (const char* text : {"/ip4/0.0.0.0/tcp/0", "/ip4/0.0.0.0/udp/0/quic-v1"}) {
      // The listeners start one at a time and each address is awaited before the next begins; the
      // protocol in the address then decides which variable it goes to.
      EXPECT_TRUE(a.swarm().listen_on(p2p::Multiaddr::parse(text).value()));
      auto l = co_await p2p::testing::next_listen_address(a.swarm());
      (l.contains(p2p::Protocol::quic_v1) ? quic : tcp) =
          l.with(p2p::Protocol::p2p, a.swarm().local_peer_id().to_bytes());
    }
    // The wildcard is reported as the concrete address of an interface, so this holds only where
    // lo is the sole one.
    EXPECT_TRUE(quic.to_string().starts_with("/ip4/127.0.0.1/udp/")) << quic.to_string();
    EXPECT_TRUE(tcp.to_string().starts_with("/ip4/127.0.0.1/tcp/")) << tcp.to_string();

    EXPECT_TRUE(b.swarm().dial(p2p::DialOpts{a.swarm().local_peer_id(), {quic}}));
    while (true) {
      auto e = co_await b.swarm().next_event();
      if (auto* est = std::get_if<se::ConnectionEstablished>(&e)) {
        EXPECT_EQ(est->endpoint.address, quic);
        break;
      }
      if (auto* err = std::get_if<se::OutgoingConnectionError>(&e)) {
        ADD_FAILURE() << err->error.text();
        co_return;
      }
    }
    co_await until(b, [&](const NodeBehaviourEvent::Event& e) {
      auto* id = std::get_if<p2p::identify::Event>(&e);
      auto* got = id ? std::get_if<p2p::identify::event::Received>(id) : nullptr;
      if (!got) return false;
      EXPECT_EQ(got->info.protocol_version, "/qlbm3/1.0.0");
      // Identify lists addresses without the peer id, so the /p2p part is cut off before
      // comparing.
      auto& la = got->info.listen_addrs;
      EXPECT_NE(std::find(la.begin(), la.end(), quic.without_trailing_peer()), la.end());
      EXPECT_NE(std::find(la.begin(), la.end(), tcp.without_trailing_peer()), la.end());
      // The address a saw b come from must itself be QUIC, which shows that identify ran over that
      // connection.
      EXPECT_TRUE(got->info.observed_addr && got->info.observed_addr->contains(p2p::Protocol::quic_v1));
      return true;
    });

    // Another key: the TCP handshake fails, the QUIC one does not.
    EXPECT_TRUE(c.swarm().dial(p2p::DialOpts{a.swarm().local_peer_id(), {tcp}}));
    // The same key mismatch as in the test above, here against a node that also listens on QUIC.
    while (true) {
      auto e = co_await c.swarm().next_event();
      EXPECT_FALSE(std::holds_alternative<se::ConnectionEstablished>(e));
      if (std::holds_alternative<se::OutgoingConnectionError>(e)) break;
    }
    EXPECT_TRUE(c.swarm().dial(p2p::DialOpts{a.swarm().local_peer_id(), {quic}}));
    while (true) {
      auto e = co_await c.swarm().next_event();
      if (std::holds_alternative<se::ConnectionEstablished>(e)) break;
      // Leaving on an error makes the failure show its text at once instead of waiting for the 60
      // s limit.
      if (auto* err = std::get_if<se::OutgoingConnectionError>(&e)) {
        ADD_FAILURE() << err->error.text();
        break;
      }
    }
    EXPECT_TRUE(c.swarm().is_connected(a.swarm().local_peer_id()));
    a.swarm().shutdown();
    b.swarm().shutdown();
    c.swarm().shutdown();
  });
}

TEST_F(NodeSwarmTest, HubraSyncIsServedOnlyWhenSwitchedOn) {
  // The context is never run: the protocol list is already there once the swarm is built.
  asio::io_context io;
  auto strand = asio::make_strand(io);
  auto off = make(strand);
  SwarmOptions on_opts;
  on_opts.hubra_sync = true;
  auto on = make(strand, on_opts);
  auto has = [](Node& n, const char* p) {
    auto ps = n.swarm().supported_protocols();
    return std::find(ps.begin(), ps.end(), p) != ps.end();
  };
  EXPECT_FALSE(has(off, "/qlbm3/hubra-sync/1.0.0"));
  EXPECT_TRUE(has(on, "/qlbm3/hubra-sync/1.0.0"));
  // The relay client answers stop requests everywhere; only a relay server takes hop requests.
  EXPECT_TRUE(has(off, "/qlbm3/circuit/relay/0.2.0/stop"));
  EXPECT_FALSE(has(off, "/qlbm3/circuit/relay/0.2.0/hop"));
  // All checked on `off`, built with default options, so none of these may come to depend on a
  // switch.
  for (const char* p : {"/qlbm3/meshsub/1.1.0", "/qlbm3/meshsub/1.0.0", "/qlbm3/kad/1.0.0", "/ipfs/id/1.0.0",
                        "/ipfs/id/push/1.0.0", "/qlbm3/ping/1.0.0", "/qlbm3/media/1.0.0",
                        "/qlbm3/media/2.0.0", "/qlbm3/sync/1.0.0", "/qlbm3/repl-query/1.0.0",
                        "/qlbm3/dir-sync/1.0.0", "/qlbm3/pin-request/1.0.0", "/qlbm3/vessa-query/1.0.0",
                        "/qlbm3/vessa-query/1.1.0", "/qlbm3/dcutr/1.0.0", "/qlbm3/autonat/1.0.0"}) {
    EXPECT_TRUE(has(off, p)) << p;
  }
}

// Names resolve before the address rule: a loopback name connects, a name of an IPv6
// address is refused like the address itself.
TEST_F(NodeSwarmTest, DialsByNameThroughTheAddressRule) {
  p2p::testing::Dnsmasq dns({"--host-record=peer.test,127.0.0.1", "--host-record=six.test,::1"});
  // ASSERT is usable here because this is the plain test body, not yet the coroutine.
  ASSERT_TRUE(dns.ready());
  run([&](asio::any_io_executor strand) -> Task<void> {
    SwarmOptions opts;
    // Creates the resolver settings, then points them at the fixture's server, which alone knows
    // the two test names. Node a gets none, as it never dials.
    opts.resolver.emplace();
    opts.resolver->server = dns.endpoint();
    auto a = make(strand);
    auto b = make(strand, opts);
    auto addr_a = co_await listen(a);
    // The address is /ip4/…/tcp/PORT/p2p/ID, so component 0 is the host and component 1 the one
    // with the port.
    const auto port = std::to_string(*addr_a.components()[1].port());
    const auto id = a.swarm().local_peer_id().to_base58();
    // The refused name goes first, while b has no connection to a; in the other order b would
    // already be connected when it tried the IPv6 name.
    for (const char* host : {"/dns6/six.test", "/dns4/peer.test"}) {
      auto target = p2p::Multiaddr::parse(std::string(host) + "/tcp/" + port + "/p2p/" + id).value();
      // Both dials start well, because the name is not resolved yet; the refusal of six.test
      // arrives later as an OutgoingConnectionError.
      EXPECT_TRUE(b.swarm().dial(p2p::DialOpts{a.swarm().local_peer_id(), {target}}));
      bool connected = false;
      while (true) {
        auto e = co_await b.swarm().next_event();
        if (std::holds_alternative<se::ConnectionEstablished>(e)) connected = true;
        if (connected || std::holds_alternative<se::OutgoingConnectionError>(e)) break;
      }
      // For /dns6/six.test both sides must be false, for /dns4/peer.test both true.
      EXPECT_EQ(connected, std::string(host) == "/dns4/peer.test") << host;
    }
    a.swarm().shutdown();
    b.swarm().shutdown();
  });
}

// A node with the relay server switched on takes a reservation; a peer reaches the reserved
// node through it and identifies it over the circuit. A node without the switch refuses.
TEST_F(NodeSwarmTest, ReachesANodeThroughARelayNode) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    SwarmOptions relay_opts;
    relay_opts.relay_server = true;
    auto relay = make(strand, relay_opts);
    auto plain = make(strand);
    auto a = make(strand);
    auto b = make(strand);
    EXPECT_TRUE(relay.b().relay_server);
    EXPECT_FALSE(plain.b().relay_server);
    auto relay_addr = co_await listen(relay);
    auto plain_addr = co_await listen(plain);

    auto reservation = [](Node& n, const p2p::PeerId& on) {
      // Ends on either answer from the node `on`, so a wrong outcome fails at once in the search
      // that follows rather than by timeout. `on` is copied into the lambda, which outlives the
      // call that made it.
      return until(n, [on](const NodeBehaviourEvent::Event& e) {
        auto* r = std::get_if<p2p::relay::ClientEvent>(&e);
        if (!r) return false;
        if (auto* ok = std::get_if<p2p::relay::client_event::ReservationReqAccepted>(r))
          return ok->relay_peer_id == on;
        if (auto* no = std::get_if<p2p::relay::client_event::ReservationReqFailed>(r))
          return no->relay_peer_id == on;
        return false;
      });
    };
    auto circuit = [](const p2p::Multiaddr& at) {
      return p2p::Multiaddr::parse(at.to_string() + "/p2p-circuit").value();
    };

    // Refused by the plain node.
    EXPECT_TRUE(a.swarm().listen_on(circuit(plain_addr)));
    co_await reservation(a, plain.swarm().local_peer_id());
    // Up to here a has asked only the plain node, so a failure found in `seen` is that node's
    // refusal.
    auto refused = std::find_if(a.seen.begin(), a.seen.end(), [](const NodeBehaviourEvent::Event& e) {
      auto* r = std::get_if<p2p::relay::ClientEvent>(&e);
      return r && std::holds_alternative<p2p::relay::client_event::ReservationReqFailed>(*r);
    });
    EXPECT_NE(refused, a.seen.end());

    // Accepted by the relay node, which then carries b's connection to a.
    EXPECT_TRUE(a.swarm().listen_on(circuit(relay_addr)));
    co_await reservation(a, relay.swarm().local_peer_id());
    // The earlier refusal is still in `seen`, so the search is for the accepted kind and not for
    // the latest answer.
    auto accepted = std::find_if(a.seen.begin(), a.seen.end(), [](const NodeBehaviourEvent::Event& e) {
      auto* r = std::get_if<p2p::relay::ClientEvent>(&e);
      return r && std::holds_alternative<p2p::relay::client_event::ReservationReqAccepted>(*r);
    });
    EXPECT_NE(accepted, a.seen.end());
    // The target reads RELAY_ADDRESS/p2p-circuit/p2p/A_ID: the part before the circuit says where
    // to connect, the part after it whom to reach.
    const auto target = p2p::Multiaddr::parse(circuit(relay_addr).to_string() + "/p2p/" +
                                              a.swarm().local_peer_id().to_base58())
                            .value();
    EXPECT_TRUE(b.swarm().dial(p2p::DialOpts{a.swarm().local_peer_id(), {target}}));
    co_await until(b, [&](const NodeBehaviourEvent::Event& e) {
      auto* id = std::get_if<p2p::identify::Event>(&e);
      auto* got = id ? std::get_if<p2p::identify::event::Received>(id) : nullptr;
      // b is connected to the relay as well and may identify it first, so the peer has to be
      // compared.
      return got && got->peer == a.swarm().local_peer_id();
    });
    // One connection to a that runs over a circuit is enough; the loop ORs the answers together.
    bool relayed = false;
    for (auto c : b.swarm().connections_of(a.swarm().local_peer_id())) {
      relayed |= b.swarm().connection(c)->endpoint.remote_address().contains(p2p::Protocol::p2p_circuit);
    }
    EXPECT_TRUE(relayed);
    for (Node* n : {&relay, &plain, &a, &b}) n->swarm().shutdown();
  });
}

// Two nodes on this namespace's loopback find each other by mDNS under the network's
// service name.
TEST_F(NodeSwarmTest, NodesDiscoverEachOtherByMdns) {
  run([this](asio::any_io_executor strand) -> Task<void> {
    auto a = make(strand);
    auto b = make(strand);
    auto addr_a = co_await listen(a);
    auto addr_b = co_await listen(b);
    auto discovers = [](Node& n, const p2p::PeerId& other) {
      return until(n, [other](const NodeBehaviourEvent::Event& e) {
        auto* m = std::get_if<p2p::mdns::Event>(&e);
        auto* d = m ? std::get_if<p2p::mdns::event::Discovered>(m) : nullptr;
        if (!d) return false;
        // A single Discovered event can carry several peers as pairs, with the peer id first, so
        // the other node may be anywhere in the list.
        return std::any_of(d->peers.begin(), d->peers.end(), [&](const auto& p) { return p.first == other; });
      });
    };
    // Each asks at start; asking again covers a query sent before the other listened.
    a.b().mdns->query_now();
    b.b().mdns->query_now();
    // Discovery is checked in both directions, as one node finding the other does not show the
    // reverse.
    co_await (discovers(a, b.swarm().local_peer_id()) && discovers(b, a.swarm().local_peer_id()));
    a.swarm().shutdown();
    b.swarm().shutdown();
    a.b().mdns->stop();
    b.b().mdns->stop();
  });
}

TEST(NodeSwarmBuild, FailsWithoutAResolverConfiguration) {
  asio::io_context io;
  SwarmOptions opts;
  // The path does not exist, and the build must then return an error rather than go on without
  // name servers. The error comes from the call itself, with the context never run.
  opts.resolv_conf = "/nonexistent/resolv.conf";
  auto built = build_swarm_with_agent(asio::make_strand(io), p2p::Keypair::generate(), opts);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().find("resolver configuration"), std::string::npos) << built.error();
}

TEST(NodeBehaviourTest, MessageIdIsTheSha256OfTheData) {
  p2p::gossipsub::Message m;
  m.data = to_bytes("abc");
  m.topic = "t";
  // The well-known SHA-256 digest of "abc", as lowercase hex text.
  const Bytes want = to_bytes("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(gossip_message_id(m), want);
  // Changing the topic and the sequence number leaves the id as it was. This is what makes a
  // second publish of the same data a duplicate in the gossip test above.
  m.topic = "other";
  m.sequence_number = 7;
  EXPECT_EQ(gossip_message_id(m), want);
}

}  // namespace
}  // namespace qb::core::node_swarm_test
