// Gossipsub among several of our nodes over real TCP on 127.0.0.1, with one ManualClock
// driving every heartbeat.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/core/framing.h"
#include "p2p/src/gossipsub/behaviour.h"
#include "p2p/tests/listen_util.h"
#include "p2p/tests/test_util.h"

namespace qb::net::gossipsub_test {
namespace {

using namespace qb::p2p;
using namespace qb::p2p::gossipsub;
using qb::p2p::testing::run;
using namespace boost::asio::experimental::awaitable_operators;

const std::string kTopic = "qb-test/group/g1";

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<gossipsub::Behaviour> gs;
  Multiaddr addr;
  std::vector<event::Message> messages;
  std::vector<Event> others;
  PeerId id() const { return swarm->local_peer_id(); }
  void drain() {
    while (auto e = gs->try_next_event()) {
      if (auto* m = std::get_if<event::Message>(&*e))
        messages.push_back(std::move(*m));
      else
        others.push_back(std::move(*e));
    }
  }
  std::size_t count_of(const std::string& data) const {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const auto& m) { return to_string(m.message.data) == data; });
  }
};

Config small_mesh() {
  Config c;
  c.mesh_n = 2;
  c.mesh_n_low = 1;
  c.mesh_n_high = 4;
  c.mesh_outbound_min = 0;
  c.gossip_lazy = 1;
  c.heartbeat_initial_delay = 1s;
  c.flood_publish = false;
  c.message_id_fn = data_sha256_message_id;
  return c;
}

Task<std::unique_ptr<Node>> make_node(asio::any_io_executor ex, ManualClock& clock, Config cfg,
                                      std::optional<Keypair> key = std::nullopt) {
  auto n = std::make_unique<Node>();
  SwarmConfig sc;
  sc.clock = &clock;
  n->swarm = Swarm::create(ex, key ? *key : Keypair::generate(), TcpTransport::create(ex), sc);
  auto gs = gossipsub::Behaviour::create(ex, std::move(cfg));
  EXPECT_TRUE(gs);
  n->gs = *gs;
  n->swarm->add_behaviour(n->gs);
  EXPECT_TRUE(n->swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
  n->addr = co_await qb::p2p::testing::next_listen_address(*n->swarm);
  co_return n;
}

using Nodes = std::vector<std::unique_ptr<Node>>;

// Polls `cond` (draining every node's events) until it holds; false after a bound.
Task<bool> eventually(Nodes& nodes, std::function<bool()> cond) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < 5000; ++i) {
    for (auto& n : nodes) n->drain();
    if (cond()) co_return true;
    t.expires_after(std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// One heartbeat on every node.
Task<bool> beat(ManualClock& clock, Nodes& nodes) {
  std::vector<std::uint64_t> before;
  for (auto& n : nodes) before.push_back(n->gs->heartbeats());
  clock.advance(1s);
  co_return co_await eventually(nodes, [&] {
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (nodes[i]->gs->heartbeats() == before[i]) return false;
    return true;
  });
}

Task<bool> connect(Nodes& nodes, std::size_t a, std::size_t b) {
  auto d = nodes[a]->swarm->dial(DialOpts{nodes[b]->id(), {nodes[b]->addr}});
  if (!d) co_return false;
  co_return co_await eventually(nodes, [&] { return nodes[a]->swarm->is_connected(nodes[b]->id()); });
}

void shutdown(Nodes& nodes) {
  for (auto& n : nodes) {
    n->gs->stop();
    n->swarm->shutdown();
  }
}

TEST(Gossipsub, MeshOfFiveDeliversEachMessageOnceToEverySubscriber) {
  // Outlives the strand's coroutines, which touch it while they unwind.
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    for (int i = 0; i < 5; ++i) nodes.push_back(co_await make_node(ex, clock, small_mesh()));
    for (auto& n : nodes) EXPECT_EQ(n->gs->subscribe(kTopic), true);
    // A line with one chord: messages to the far end must be forwarded through the mesh.
    std::vector<std::pair<std::size_t, std::size_t>> edges{{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 2}};
    for (auto [a, b] : edges) CO_ASSERT_TRUE(co_await connect(nodes, a, b));
    std::vector<std::size_t> degree{2, 2, 3, 2, 1};
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i]->gs->peers_of_topic(kTopic).size() != degree[i]) return false;
      return true;
    }));
    // Every neighbour is grafted: the degrees are within the mesh's bounds.
    for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE(co_await beat(clock, nodes));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i]->gs->mesh_peers(kTopic).size() != degree[i]) return false;
      return true;
    }));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      auto data = "message from " + std::to_string(i);
      auto id = nodes[i]->gs->publish(kTopic, as_bytes(data));
      CO_ASSERT_TRUE(id);
      EXPECT_EQ(to_string(*id), sha256_hex(as_bytes(data)));
    }
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      for (auto& n : nodes)
        if (n->messages.size() < 4) return false;
      return true;
    }));
    // Gossip rounds bring nothing twice.
    for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE(co_await beat(clock, nodes));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      nodes[i]->drain();
      EXPECT_EQ(nodes[i]->messages.size(), 4u) << "node " << i;
      for (std::size_t j = 0; j < nodes.size(); ++j) {
        auto data = "message from " + std::to_string(j);
        EXPECT_EQ(nodes[i]->count_of(data), i == j ? 0u : 1u) << "node " << i << " from " << j;
      }
      for (const auto& m : nodes[i]->messages) {
        EXPECT_EQ(m.message.topic, kTopic);
        EXPECT_TRUE(m.message.source);
        EXPECT_TRUE(m.message.sequence_number);
      }
    }
    // Node 4 hears everything from its only neighbour, and node 0's message carries its author.
    for (const auto& m : nodes[4]->messages) EXPECT_EQ(m.propagation_source, nodes[3]->id());
    for (const auto& m : nodes[4]->messages)
      if (to_string(m.message.data) == "message from 0") {
        EXPECT_EQ(*m.message.source, nodes[0]->id());
      }
    auto again = nodes[0]->gs->publish(kTopic, as_bytes(std::string("message from 0")));
    CO_ASSERT_TRUE(!again);
    EXPECT_EQ(again.error().kind, PublishError::Kind::duplicate);
    shutdown(nodes);
  });
}

TEST(Gossipsub, PublishAndSubscribeOutcomes) {
  // Outlives the strand's coroutines, which touch it while they unwind.
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    auto cfg = small_mesh();
    cfg.max_transmit_size = 1024;
    cfg.flood_publish = true;
    nodes.push_back(co_await make_node(ex, clock, cfg));
    nodes.push_back(co_await make_node(ex, clock, cfg));
    auto& a = *nodes[0];
    auto& b = *nodes[1];
    EXPECT_FALSE(a.gs->subscribe(""));
    EXPECT_EQ(a.gs->subscribe(kTopic), true);
    EXPECT_EQ(a.gs->subscribe(kTopic), false);
    EXPECT_FALSE(a.gs->unsubscribe("never subscribed"));
    std::string data = "first";
    auto lonely = a.gs->publish(kTopic, as_bytes(data));
    CO_ASSERT_TRUE(!lonely);
    EXPECT_EQ(lonely.error().text(), "InsufficientPeers");
    CO_ASSERT_TRUE(co_await connect(nodes, 0, 1));
    EXPECT_EQ(b.gs->subscribe(kTopic), true);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return a.gs->peers_of_topic(kTopic).size() == 1; }));
    auto subscribed = std::get_if<event::Subscribed>(&a.others.at(0));
    CO_ASSERT_TRUE(subscribed);
    EXPECT_EQ(subscribed->peer, b.id());
    EXPECT_EQ(subscribed->topic, kTopic);
    // Nothing was remembered of the refused publication.
    CO_ASSERT_TRUE(a.gs->publish(kTopic, as_bytes(data)));
    auto dup = a.gs->publish(kTopic, as_bytes(data));
    CO_ASSERT_TRUE(!dup);
    EXPECT_EQ(dup.error().text(), "Duplicate");
    std::string big(1100, 'x');
    auto too_large = a.gs->publish(kTopic, as_bytes(big));
    CO_ASSERT_TRUE(!too_large);
    EXPECT_EQ(too_large.error().text(), "MessageTooLarge");
    // A topic we do not subscribe to goes to the fanout.
    EXPECT_EQ(b.gs->subscribe("other"), true);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return a.gs->peers_of_topic("other").size() == 1; }));
    std::string fan = "to the fanout";
    CO_ASSERT_TRUE(a.gs->publish("other", as_bytes(fan)));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return b.count_of(data) == 1 && b.count_of(fan) == 1; }));
    // Once the duplicate window has passed, the same data may be published again.
    clock.advance(61s);
    CO_ASSERT_TRUE(co_await beat(clock, nodes));
    CO_ASSERT_TRUE(a.gs->publish(kTopic, as_bytes(data)));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return b.count_of(data) == 2; }));
    shutdown(nodes);
  });
}

// A peer killed and started again under the same key connects anew while its old connection
// lingers (a QUIC one stays until its idle time-out): both directions must flow on the new one.
TEST(Gossipsub, APeerRestartedWhileItsOldConnectionLingersHearsAndIsHeard) {
  // Outlives the strand's coroutines, which touch it while they unwind.
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    const Keypair key = Keypair::generate();
    Nodes nodes;
    nodes.push_back(co_await make_node(ex, clock, small_mesh()));
    nodes.push_back(co_await make_node(ex, clock, small_mesh(), key));
    auto& a = *nodes[0];
    for (auto& n : nodes) EXPECT_EQ(n->gs->subscribe(kTopic), true);
    CO_ASSERT_TRUE(co_await connect(nodes, 1, 0));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return a.gs->peers_of_topic(kTopic).size() == 1; }));
    for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE(co_await beat(clock, nodes));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return a.gs->mesh_peers(kTopic).size() == 1; }));
    std::string before = "before the restart";
    CO_ASSERT_TRUE(a.gs->publish(kTopic, as_bytes(before)));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return nodes[1]->count_of(before) == 1; }));

    // The old process stays connected; the new one knows nothing of A.
    nodes.push_back(co_await make_node(ex, clock, small_mesh(), key));
    auto& b = *nodes[2];
    EXPECT_EQ(b.gs->subscribe(kTopic), true);
    CO_ASSERT_TRUE(co_await connect(nodes, 2, 0));
    // The new process hears A's topics on the new connection.
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return b.gs->peers_of_topic(kTopic).size() == 1; }));
    for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE(co_await beat(clock, nodes));
    std::string to_b = "to the restarted peer", from_b = "from the restarted peer";
    CO_ASSERT_TRUE(a.gs->publish(kTopic, as_bytes(to_b)));
    CO_ASSERT_TRUE(b.gs->publish(kTopic, as_bytes(from_b)));
    CO_ASSERT_TRUE(
        co_await eventually(nodes, [&] { return b.count_of(to_b) == 1 && a.count_of(from_b) == 1; }));
    shutdown(nodes);
  });
}

TEST(Gossipsub, UnsubscribeFollowsBackoffBeforeTheMeshReforms) {
  // Outlives the strand's coroutines, which touch it while they unwind.
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    nodes.push_back(co_await make_node(ex, clock, small_mesh()));
    nodes.push_back(co_await make_node(ex, clock, small_mesh()));
    auto& a = *nodes[0];
    auto& b = *nodes[1];
    a.gs->subscribe(kTopic);
    b.gs->subscribe(kTopic);
    CO_ASSERT_TRUE(co_await connect(nodes, 0, 1));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return a.gs->peers_of_topic(kTopic).size() == 1; }));
    CO_ASSERT_TRUE(co_await beat(clock, nodes));
    CO_ASSERT_TRUE(co_await eventually(
        nodes, [&] { return a.gs->mesh_peers(kTopic).size() == 1 && b.gs->mesh_peers(kTopic).size() == 1; }));
    EXPECT_TRUE(b.gs->unsubscribe(kTopic));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return !a.others.empty() && std::holds_alternative<event::Unsubscribed>(a.others.back());
    }));
    EXPECT_TRUE(a.gs->mesh_peers(kTopic).empty());
    EXPECT_EQ(std::get<event::Unsubscribed>(a.others.back()).peer, b.id());
    b.gs->subscribe(kTopic);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return a.gs->peers_of_topic(kTopic).size() == 1; }));
    // Ten seconds of back-off on both sides: neither grafts the other.
    for (int i = 0; i < 9; ++i) {
      CO_ASSERT_TRUE(co_await beat(clock, nodes));
      EXPECT_TRUE(a.gs->mesh_peers(kTopic).empty()) << "beat " << i;
      EXPECT_TRUE(b.gs->mesh_peers(kTopic).empty()) << "beat " << i;
    }
    // Then the mesh forms again. The manual clock runs ahead of messages still in flight, so
    // one side's back-off can end a beat after the other's and refuse an early GRAFT with a
    // fresh back-off: keep beating until the mesh has formed, within the longest back-off.
    auto reformed = [&] {
      return a.gs->mesh_peers(kTopic).size() == 1 && b.gs->mesh_peers(kTopic).size() == 1;
    };
    for (int i = 0; i < 80 && !reformed(); ++i) CO_ASSERT_TRUE(co_await beat(clock, nodes));
    CO_ASSERT_TRUE(co_await eventually(nodes, reformed));
    shutdown(nodes);
  });
}

TEST(Gossipsub, GossipReachesThePeerLeftOutOfAFullMesh) {
  // Outlives the strand's coroutines, which touch it while they unwind.
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    auto cfg = small_mesh();
    cfg.mesh_n = cfg.mesh_n_low = cfg.mesh_n_high = 1;
    for (int i = 0; i < 3; ++i) nodes.push_back(co_await make_node(ex, clock, cfg));
    for (auto& n : nodes) n->gs->subscribe(kTopic);
    CO_ASSERT_TRUE(co_await connect(nodes, 0, 1));
    CO_ASSERT_TRUE(co_await connect(nodes, 0, 2));
    CO_ASSERT_TRUE(
        co_await eventually(nodes, [&] { return nodes[0]->gs->peers_of_topic(kTopic).size() == 2; }));
    for (int i = 0; i < 2; ++i) CO_ASSERT_TRUE(co_await beat(clock, nodes));
    // The hub keeps one of the two in its mesh and prunes the other.
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      auto m = nodes[0]->gs->mesh_peers(kTopic);
      if (m.size() != 1) return false;
      auto& left_out = m[0] == nodes[1]->id() ? nodes[2] : nodes[1];
      return left_out->gs->mesh_peers(kTopic).empty();
    }));
    auto in_mesh = nodes[0]->gs->mesh_peers(kTopic)[0] == nodes[1]->id() ? 1 : 2;
    auto left_out = 3 - in_mesh;
    std::string data = "through gossip";
    CO_ASSERT_TRUE(nodes[0]->gs->publish(kTopic, as_bytes(data)));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return nodes[in_mesh]->count_of(data) == 1; }));
    EXPECT_EQ(nodes[left_out]->count_of(data), 0u);
    // The next heartbeat announces it (IHAVE); the left-out peer asks for it (IWANT).
    CO_ASSERT_TRUE(co_await beat(clock, nodes));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return nodes[left_out]->count_of(data) == 1; }));
    EXPECT_EQ(nodes[left_out]->messages[0].propagation_source, nodes[0]->id());
    for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE(co_await beat(clock, nodes));
    EXPECT_EQ(nodes[left_out]->count_of(data), 1u);
    EXPECT_EQ(nodes[in_mesh]->count_of(data), 1u);
    shutdown(nodes);
  });
}

TEST(Gossipsub, AGraftAFullPeerRefusesGoesToAnotherPeerAtOnce) {
  // Outlives the strand's coroutines, which touch it while they unwind.
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    // Three hubs whose one-place meshes the filler takes, a free peer, and a joiner that knows
    // all four. No heartbeat ever runs: the clock stays still.
    auto one = small_mesh();
    one.mesh_n = one.mesh_n_low = one.mesh_n_high = 1;
    auto three = small_mesh();
    three.mesh_n = three.mesh_n_low = three.mesh_n_high = 3;
    Nodes nodes;
    for (int i = 0; i < 3; ++i) nodes.push_back(co_await make_node(ex, clock, one));  // hubs 0-2
    nodes.push_back(co_await make_node(ex, clock, three));                           // filler 3
    nodes.push_back(co_await make_node(ex, clock, one));                             // free 4
    nodes.push_back(co_await make_node(ex, clock, one));                             // joiner 5
    auto knows = [&](std::size_t n, std::size_t count) {
      return nodes[n]->gs->peers_of_topic(kTopic).size() == count;
    };
    for (std::size_t hub = 0; hub < 3; ++hub) {
      nodes[hub]->gs->subscribe(kTopic);
      CO_ASSERT_TRUE(co_await connect(nodes, 3, hub));
    }
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return knows(3, 3); }));
    nodes[3]->gs->subscribe(kTopic);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      for (std::size_t hub = 0; hub < 3; ++hub)
        if (nodes[hub]->gs->mesh_peers(kTopic) != std::vector<PeerId>{nodes[3]->id()}) return false;
      return true;
    }));
    nodes[4]->gs->subscribe(kTopic);
    for (std::size_t to : {0, 1, 2, 4}) CO_ASSERT_TRUE(co_await connect(nodes, 5, to));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return knows(5, 4); }));
    nodes[5]->gs->subscribe(kTopic);
    // Whichever peer the joiner grafts first, it ends in the free peer's mesh and that peer in
    // its own, and the full hubs keep their meshes.
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return nodes[5]->gs->mesh_peers(kTopic) == std::vector<PeerId>{nodes[4]->id()} &&
             nodes[4]->gs->mesh_peers(kTopic) == std::vector<PeerId>{nodes[5]->id()};
    }));
    for (std::size_t hub = 0; hub < 3; ++hub)
      EXPECT_EQ(nodes[hub]->gs->mesh_peers(kTopic), std::vector<PeerId>{nodes[3]->id()}) << "hub " << hub;
    for (auto& n : nodes) EXPECT_EQ(n->gs->heartbeats(), 0u);
    shutdown(nodes);
  });
}

RawMessage signed_by(const Keypair& k, const std::string& data, std::uint8_t seq) {
  RawMessage m;
  m.topic = kTopic;
  m.data = to_bytes(data);
  m.seqno = Bytes{0, 0, 0, 0, 0, 0, 0, seq};
  sign_message(m, k);
  return m;
}

struct BadFrame {
  std::string name;
  Bytes frame;
};

Task<bool> write_rpc(io::ByteStream& s, const Rpc& rpc) {
  Bytes b = encode_rpc(rpc);
  co_return static_cast<bool>(co_await write_length_prefixed(s, b));
}

TEST(Gossipsub, ForgedAndUnsignedMessagesAreDroppedAndNeverForwarded) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    nodes.push_back(co_await make_node(ex, clock, small_mesh()));
    nodes.push_back(co_await make_node(ex, clock, small_mesh()));
    auto& b = *nodes[0];
    auto& c = *nodes[1];
    b.gs->subscribe(kTopic);
    c.gs->subscribe(kTopic);
    CO_ASSERT_TRUE(co_await connect(nodes, 0, 1));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return b.gs->peers_of_topic(kTopic).size() == 1; }));
    CO_ASSERT_TRUE(co_await beat(clock, nodes));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return b.gs->mesh_peers(kTopic).size() == 1; }));

    // The sender writes RPCs by hand on a swarm without gossipsub of its own.
    auto key = Keypair::generate();
    auto other = Keypair::generate();
    SwarmConfig sc;
    sc.clock = &clock;
    auto raw = Swarm::create(ex, key, TcpTransport::create(ex), sc);
    auto dialed = raw->dial(DialOpts{b.id(), {b.addr}});
    CO_ASSERT_TRUE(dialed);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return raw->is_connected(b.id()); }));
    std::vector<std::string> protos{std::string("/meshsub/1.1.0")};
    auto opened = co_await raw->open_stream(*dialed, protos);
    CO_ASSERT_TRUE(opened);
    auto& s = *opened->stream;
    Rpc subscribe;
    subscribe.subscriptions.push_back(SubOpts{true, kTopic});
    CO_ASSERT_TRUE(co_await write_rpc(s, subscribe));

    const std::string genuine = "genuine";
    auto unsigned_msg = signed_by(key, "unsigned", 1);
    unsigned_msg.signature.reset();
    // Same data as the genuine message below: its id must not be taken by the forgery.
    auto tampered = signed_by(key, "something else", 2);
    tampered.data = to_bytes(genuine);
    auto foreign_signature = signed_by(other, "foreign signature", 3);
    foreign_signature.from = key.peer_id().to_bytes();
    auto no_seqno = signed_by(key, "no seqno", 4);
    no_seqno.seqno.reset();
    sign_message(no_seqno, key);
    auto short_seqno = signed_by(key, "short seqno", 5);
    short_seqno.seqno = Bytes{5};
    sign_message(short_seqno, key);
    auto wrong_key = signed_by(key, "wrong key", 6);
    wrong_key.key = other.public_key().to_protobuf();
    Rpc forged;
    forged.publish = {unsigned_msg, tampered, foreign_signature, no_seqno, short_seqno, wrong_key};
    CO_ASSERT_TRUE(co_await write_rpc(s, forged));
    Rpc real;
    real.publish.push_back(signed_by(key, genuine, 7));
    CO_ASSERT_TRUE(co_await write_rpc(s, real));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return c.count_of(genuine) == 1; }));
    EXPECT_EQ(b.gs->invalid_messages(), 6u);
    EXPECT_EQ(b.messages.size(), 1u);
    EXPECT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(*c.messages[0].message.source, key.peer_id());
    EXPECT_EQ(c.messages[0].propagation_source, b.id());
    // B learnt that the hand-written peer serves no gossipsub stream of its own.
    EXPECT_TRUE(std::any_of(b.others.begin(), b.others.end(), [&](const Event& e) {
      auto* n = std::get_if<event::GossipsubNotSupported>(&e);
      return n && n->peer == key.peer_id();
    }));

    // Bytes that are no RPC close only their stream.
    std::vector<BadFrame> bad{{std::string("not protobuf"), Bytes{0x03, 0x0a, 0xff, 0xff}},
                              {std::string("an unending length"), Bytes(10, 0xff)}};
    std::uint8_t seq = 8;
    for (const auto& x : bad) {
      auto st = co_await raw->open_stream(*dialed, protos);
      CO_ASSERT_TRUE(st);
      CO_ASSERT_TRUE(co_await io::write_all(*st->stream, x.frame));
      Bytes buf(16);
      std::span<std::uint8_t> into(buf);
      auto r = co_await st->stream->read_some(into);
      EXPECT_TRUE(!r || *r == 0) << x.name;
      auto fresh = co_await raw->open_stream(*dialed, protos);
      CO_ASSERT_TRUE(fresh);
      std::string data = "after " + x.name;
      Rpc after;
      after.publish.push_back(signed_by(key, data, seq++));
      CO_ASSERT_TRUE(co_await write_rpc(*fresh->stream, after));
      CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return c.count_of(data) == 1; }));
    }
    // An RPC over the size limit is dropped alone: the next one on the same stream arrives.
    {
      auto st = co_await raw->open_stream(*dialed, protos);
      CO_ASSERT_TRUE(st);
      Bytes oversize;
      proto::put_varint(oversize, 65537);
      oversize.resize(oversize.size() + 65537, 0x0a);
      CO_ASSERT_TRUE(co_await io::write_all(*st->stream, oversize));
      const std::string data = "after the oversize RPC";
      Rpc after;
      after.publish.push_back(signed_by(key, data, seq++));
      CO_ASSERT_TRUE(co_await write_rpc(*st->stream, after));
      CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return c.count_of(data) == 1; }));
    }
    EXPECT_EQ(b.gs->invalid_messages(), 6u);
    raw->shutdown();
    shutdown(nodes);
  });
}

TEST(Gossipsub, ManualValidationHoldsForwardingUntilAccepted) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    auto cfg = small_mesh();
    cfg.validate_messages = true;
    for (int i = 0; i < 3; ++i) nodes.push_back(co_await make_node(ex, clock, cfg));
    for (auto& n : nodes) n->gs->subscribe(kTopic);
    CO_ASSERT_TRUE(co_await connect(nodes, 0, 1));
    CO_ASSERT_TRUE(co_await connect(nodes, 1, 2));
    CO_ASSERT_TRUE(
        co_await eventually(nodes, [&] { return nodes[1]->gs->peers_of_topic(kTopic).size() == 2; }));
    CO_ASSERT_TRUE(co_await beat(clock, nodes));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return nodes[1]->gs->mesh_peers(kTopic).size() == 2; }));
    std::string rejected = "rejected", accepted = "accepted";
    CO_ASSERT_TRUE(nodes[0]->gs->publish(kTopic, as_bytes(rejected)));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return nodes[1]->count_of(rejected) == 1; }));
    EXPECT_TRUE(
        nodes[1]->gs->report_message_validation_result(nodes[1]->messages[0].message_id, Acceptance::reject));
    EXPECT_FALSE(
        nodes[1]->gs->report_message_validation_result(nodes[1]->messages[0].message_id, Acceptance::accept));
    CO_ASSERT_TRUE(nodes[0]->gs->publish(kTopic, as_bytes(accepted)));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return nodes[1]->count_of(accepted) == 1; }));
    EXPECT_TRUE(
        nodes[1]->gs->report_message_validation_result(nodes[1]->messages[1].message_id, Acceptance::accept));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return nodes[2]->count_of(accepted) == 1; }));
    // The rejected one never went further, not even through gossip.
    for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE(co_await beat(clock, nodes));
    EXPECT_EQ(nodes[2]->count_of(rejected), 0u);
    EXPECT_EQ(nodes[2]->messages.size(), 1u);
    shutdown(nodes);
  });
}

TEST(Gossipsub, FanoutExplicitPeersAndDisconnects) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    for (int i = 0; i < 4; ++i) nodes.push_back(co_await make_node(ex, clock, small_mesh()));
    auto& a = *nodes[0];
    auto& b = *nodes[1];
    auto& c = *nodes[2];
    auto& d = *nodes[3];
    b.gs->subscribe(kTopic);
    c.gs->subscribe(kTopic);
    d.gs->subscribe(kTopic);
    CO_ASSERT_TRUE(co_await connect(nodes, 0, 1));
    CO_ASSERT_TRUE(co_await connect(nodes, 0, 2));
    CO_ASSERT_TRUE(co_await connect(nodes, 1, 2));
    CO_ASSERT_TRUE(co_await connect(nodes, 1, 3));
    b.gs->add_explicit_peer(d.id());
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return a.gs->peers_of_topic(kTopic).size() == 2 && b.gs->peers_of_topic(kTopic).size() == 2;
    }));
    for (int i = 0; i < 2; ++i) CO_ASSERT_TRUE(co_await beat(clock, nodes));
    // The explicit peer is never meshed, on either side of B.
    CO_ASSERT_TRUE(
        co_await eventually(nodes, [&] { return b.gs->mesh_peers(kTopic) == std::vector<PeerId>{c.id()}; }));
    // A publishes without subscribing: through its fanout, to both subscribers it knows.
    std::string fan = "from the fanout";
    CO_ASSERT_TRUE(a.gs->publish(kTopic, as_bytes(fan)));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return b.count_of(fan) == 1 && c.count_of(fan) == 1; }));
    // B forwards to the explicit peer too.
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return d.count_of(fan) == 1; }));
    std::string direct = "to the explicit peer";
    CO_ASSERT_TRUE(b.gs->publish(kTopic, as_bytes(direct)));
    CO_ASSERT_TRUE(
        co_await eventually(nodes, [&] { return d.count_of(direct) == 1 && c.count_of(direct) == 1; }));
    EXPECT_EQ(a.count_of(direct), 0u);
    // A closed connection takes the peer out of the mesh and the topic.
    EXPECT_TRUE(c.swarm->disconnect_peer_id(b.id()));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return b.gs->mesh_peers(kTopic).empty() && b.gs->peers_of_topic(kTopic) == std::vector<PeerId>{d.id()};
    }));
    shutdown(nodes);
  });
}

// Keeps the gossipsub streams a node opens to it, for a test to read by hand.
class StreamSink final : public p2p::Behaviour {
 public:
  std::vector<std::string> inbound_protocols() const override { return {"/meshsub/1.1.0"}; }
  void on_inbound_stream(const ConnectionInfo&, std::unique_ptr<io::ByteStream> s,
                         const std::string&) override {
    streams.push_back(std::move(s));
  }
  std::vector<std::unique_ptr<io::ByteStream>> streams;
};

// Reads RPCs until one carries a PRUNE (the sentinel answer to a GRAFT for an unknown topic).
Task<std::vector<Rpc>> read_until_prune(io::ByteStream& s) {
  std::vector<Rpc> got;
  while (true) {
    auto b = co_await read_length_prefixed(s, 1 << 20);
    if (!b) co_return got;
    auto r = decode_rpc(*b);
    if (!r) co_return got;
    bool prune = !r->control.prune.empty();
    got.push_back(std::move(*r));
    if (prune) co_return got;
  }
}

TEST(Gossipsub, IHaveAndIWantLimitsPerPeer) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    auto cfg = small_mesh();
    cfg.max_ihave_length = 20;
    cfg.flood_publish = true;
    nodes.push_back(co_await make_node(ex, clock, cfg));
    auto& b = *nodes[0];
    b.gs->subscribe(kTopic);
    auto key = Keypair::generate();
    SwarmConfig sc;
    sc.clock = &clock;
    auto raw = Swarm::create(ex, key, TcpTransport::create(ex), sc);
    auto sink = std::make_shared<StreamSink>();
    raw->add_behaviour(sink);
    auto dialed = raw->dial(DialOpts{b.id(), {b.addr}});
    CO_ASSERT_TRUE(dialed);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return !sink->streams.empty(); }));
    std::vector<std::string> protos{std::string("/meshsub/1.1.0")};
    auto opened = co_await raw->open_stream(*dialed, protos);
    CO_ASSERT_TRUE(opened);
    auto& out = *opened->stream;
    auto& in = *sink->streams[0];
    Rpc sentinel;
    sentinel.control.graft.push_back(Graft{"not subscribed"});
    Rpc subscribe;
    subscribe.subscriptions.push_back(SubOpts{true, kTopic});
    CO_ASSERT_TRUE(co_await write_rpc(out, subscribe));

    // Twelve IHAVEs within one heartbeat: only the first ten are answered.
    for (int i = 0; i < 12; ++i) {
      Rpc ihave;
      ihave.control.ihave.push_back(IHave{kTopic, {to_bytes("id " + std::to_string(i))}});
      CO_ASSERT_TRUE(co_await write_rpc(out, ihave));
    }
    CO_ASSERT_TRUE(co_await write_rpc(out, sentinel));
    auto got = co_await read_until_prune(in);
    std::vector<MessageId> asked;
    for (const auto& r : got)
      for (const auto& w : r.control.iwant) asked.insert(asked.end(), w.ids.begin(), w.ids.end());
    EXPECT_EQ(asked.size(), 10u);
    EXPECT_EQ(asked.front(), to_bytes("id 0"));
    EXPECT_EQ(asked.back(), to_bytes("id 9"));

    // After a heartbeat: one IHAVE of thirty ids is asked for twenty of them.
    CO_ASSERT_TRUE(co_await beat(clock, nodes));
    Rpc many;
    many.control.ihave.push_back(IHave{kTopic, {}});
    for (int i = 100; i < 130; ++i) many.control.ihave[0].ids.push_back(to_bytes("id " + std::to_string(i)));
    CO_ASSERT_TRUE(co_await write_rpc(out, many));
    CO_ASSERT_TRUE(co_await write_rpc(out, sentinel));
    got = co_await read_until_prune(in);
    asked.clear();
    for (const auto& r : got)
      for (const auto& w : r.control.iwant) asked.insert(asked.end(), w.ids.begin(), w.ids.end());
    EXPECT_EQ(asked.size(), 20u);

    // A cached message is served to one peer at most three times.
    std::string data = "served thrice";
    auto id = b.gs->publish(kTopic, as_bytes(data));
    CO_ASSERT_TRUE(id);
    Rpc iwant;
    iwant.control.iwant.push_back(IWant{{*id}});
    for (int i = 0; i < 4; ++i) CO_ASSERT_TRUE(co_await write_rpc(out, iwant));
    CO_ASSERT_TRUE(co_await write_rpc(out, sentinel));
    got = co_await read_until_prune(in);
    std::size_t copies = 0;
    for (const auto& r : got)
      for (const auto& m : r.publish) copies += to_string(m.data) == data;
    EXPECT_EQ(copies, 4u);  // the flood publication and three answers
    raw->shutdown();
    shutdown(nodes);
  });
}

// What one peer can make us keep is bounded: its inbound streams and its topics' length.
TEST(Gossipsub, PeerStateStaysWithinItsBounds) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    auto cfg = small_mesh();
    cfg.max_inbound_streams_per_peer = 2;
    cfg.max_topic_length = 16;
    nodes.push_back(co_await make_node(ex, clock, cfg));
    auto& b = *nodes[0];
    SwarmConfig sc;
    sc.clock = &clock;
    auto raw = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), sc);
    auto dialed = raw->dial(DialOpts{b.id(), {b.addr}});
    CO_ASSERT_TRUE(dialed);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return raw->is_connected(b.id()); }));
    std::vector<std::string> protos{std::string("/meshsub/1.1.0")};
    std::vector<std::unique_ptr<io::ByteStream>> held;
    for (int i = 0; i < 2; ++i) {
      auto st = co_await raw->open_stream(*dialed, protos);
      CO_ASSERT_TRUE(st);
      held.push_back(std::move(st->stream));
    }
    // Each stream could announce a whole RPC and never send it: a third one is refused.
    auto third = co_await raw->open_stream(*dialed, protos);
    CO_ASSERT_TRUE(third);
    Bytes announce;
    proto::put_varint(announce, 65536);
    (void)co_await io::write_all(*third->stream, announce);
    Bytes buf(16);
    std::span<std::uint8_t> into(buf);
    // Bounded by a real timer: an accepted stream would just wait for the rest.
    asio::steady_timer limit(ex);
    limit.expires_after(10s);
    auto r = co_await (third->stream->read_some(into) || limit.async_wait(asio::use_awaitable));
    CO_ASSERT_TRUE(r.index() == 0);
    EXPECT_TRUE(!std::get<0>(r) || *std::get<0>(r) == 0);

    // The streams held go on working; a topic over the length limit is ignored.
    const std::string short_topic = "short", long_topic(17, 'x');
    Rpc subs;
    subs.subscriptions = {SubOpts{true, long_topic}, SubOpts{true, short_topic}};
    CO_ASSERT_TRUE(co_await write_rpc(*held[1], subs));
    auto subscribed = [&](const std::string& topic) {
      return std::any_of(b.others.begin(), b.others.end(), [&](const Event& e) {
        auto* s = std::get_if<event::Subscribed>(&e);
        return s && s->topic == topic;
      });
    };
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return subscribed(short_topic); }));
    EXPECT_FALSE(subscribed(long_topic));
    EXPECT_TRUE(b.gs->peers_of_topic(long_topic).empty());
    raw->shutdown();
    shutdown(nodes);
  });
}

// A burst larger than a peer's queue: the queue keeps to its byte bound, drops the rest,
// and what it kept arrives.
TEST(Gossipsub, QueueToAPeerIsBoundedInBytes) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    auto cfg = small_mesh();
    cfg.flood_publish = true;
    cfg.max_queued_bytes_per_peer = 256 * 1024;
    for (int i = 0; i < 2; ++i) nodes.push_back(co_await make_node(ex, clock, cfg));
    for (auto& n : nodes) n->gs->subscribe(kTopic);
    CO_ASSERT_TRUE(co_await connect(nodes, 0, 1));
    CO_ASSERT_TRUE(
        co_await eventually(nodes, [&] { return nodes[0]->gs->peers_of_topic(kTopic).size() == 1; }));
    // Nothing is written while this loop runs: every publication queues.
    std::size_t most = 0;
    for (int i = 0; i < 40; ++i) {
      std::string data = std::to_string(i) + ":" + std::string(30 * 1024, 'q');
      CO_ASSERT_TRUE(nodes[0]->gs->publish(kTopic, as_bytes(data)));
      most = std::max(most, nodes[0]->gs->queued_bytes(nodes[1]->id()));
    }
    EXPECT_LE(most, cfg.max_queued_bytes_per_peer);
    EXPECT_GT(most, cfg.max_queued_bytes_per_peer / 2);
    std::size_t kept = most / (30 * 1024);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return nodes[1]->messages.size() >= kept; }));
    EXPECT_EQ(to_string(nodes[1]->messages.front().message.data).substr(0, 2), "0:");
    EXPECT_EQ(nodes[0]->gs->queued_bytes(nodes[1]->id()), 0u);
    shutdown(nodes);
  });
}

}  // namespace
}  // namespace qb::net::gossipsub_test
