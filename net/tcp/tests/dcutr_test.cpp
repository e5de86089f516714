// Hole punching among three of our nodes over real TCP on 127.0.0.1: a relay, a target
// holding a reservation on it, and a client that reaches the target through the relay.
// The target was reached through the relay, so it leads the upgrade; the client answers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/tcp/src/tcp_transport.h"
#include "net/tcp/tests/poll_util.h"
#include "p2p/src/dcutr/behaviour.h"
#include "p2p/src/relay/client.h"
#include "p2p/src/relay/server.h"
#include "p2p/tests/listen_util.h"
#include "p2p/tests/test_util.h"

namespace qb::net::dcutr_test {
namespace {

using namespace qb::p2p;
using qb::p2p::testing::run;

// Answers the hole-punch protocol badly: garbage instead of CONNECT, or nothing at all.
class BadPeer final : public p2p::Behaviour {
 public:
  enum class Mode { garbage, silent };
  BadPeer(std::string protocol, Mode mode) : protocol_(std::move(protocol)), mode_(mode) {}
  std::vector<std::string> inbound_protocols() const override { return {protocol_}; }
  void on_inbound_stream(const ConnectionInfo&, std::unique_ptr<io::ByteStream> s,
                         const std::string&) override {
    auto shared = std::shared_ptr<io::ByteStream>(std::move(s));
    held_.push_back(shared);
    if (mode_ == Mode::silent) return;
    asio::co_spawn(
        swarm_->executor(),
        [shared]() -> Task<void> {
          // A valid length prefix around bytes that are no protobuf message.
          const Bytes junk{5, 0xff, 0xff, 0xff, 0xff, 0xff};
          co_await io::write_all(*shared, junk);
        },
        asio::detached);
  }

 private:
  std::string protocol_;
  Mode mode_;
  std::vector<std::shared_ptr<io::ByteStream>> held_;
};

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<relay::Client> client;
  std::shared_ptr<relay::Server> server;
  std::shared_ptr<dcutr::Behaviour> dcutr;
  Multiaddr addr;
  std::vector<dcutr::Event> events;
  PeerId id() const { return swarm->local_peer_id(); }
  void drain() {
    while (swarm->try_next_event()) {
    }
    if (client)
      while (client->try_next_event()) {
      }
    if (server)
      while (server->try_next_event()) {
      }
    if (dcutr)
      while (auto e = dcutr->try_next_event()) events.push_back(std::move(*e));
  }
  std::optional<ConnectionId> connection(const PeerId& peer, bool relayed) const {
    for (auto id : swarm->connections_of(peer))
      if (auto* c = swarm->connection(id);
          c && c->endpoint.remote_address().contains(Protocol::p2p_circuit) == relayed)
        return id;
    return std::nullopt;
  }
};
using Nodes = std::vector<std::unique_ptr<Node>>;

enum class Role { relay, punching, bad_garbage, bad_silent };

dcutr::Config punch_config() {
  dcutr::Config c;
  c.exchange_timeout = 2s;
  c.dial_timeout = 5s;
  c.relayed_close_grace = 200ms;
  return c;
}

Task<std::unique_ptr<Node>> make_node(asio::any_io_executor ex, Role role) {
  auto n = std::make_unique<Node>();
  std::shared_ptr<Transport> transport = TcpTransport::create(ex);
  if (role != Role::relay) {
    n->client = std::make_shared<relay::Client>(ex, relay::ClientConfig{});
    transport = std::make_shared<relay::ClientTransport>(n->client, transport);
  }
  SwarmConfig sc;
  std::array<std::uint8_t, 32> key{};
  key[5] = 7;
  sc.upgrade.psk = PreSharedKey(key);
  n->swarm = Swarm::create(ex, Keypair::generate(), transport, sc);
  if (n->client) n->swarm->add_behaviour(n->client);
  if (role == Role::relay) {
    n->server = std::make_shared<relay::Server>(ex, relay::ServerConfig{});
    n->swarm->add_behaviour(n->server);
  } else if (role == Role::punching) {
    n->dcutr = std::make_shared<dcutr::Behaviour>(ex, punch_config());
    n->swarm->add_behaviour(n->dcutr);
  } else {
    n->swarm->add_behaviour(std::make_shared<BadPeer>(
        "/libp2p/dcutr", role == Role::bad_garbage ? BadPeer::Mode::garbage : BadPeer::Mode::silent));
  }
  EXPECT_TRUE(n->swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
  n->addr = co_await qb::p2p::testing::next_listen_address(*n->swarm);
  co_return n;
}

Task<bool> eventually(Nodes& nodes, std::function<bool()> cond) {
  return testing::eventually(nodes, std::move(cond), 3000, std::chrono::milliseconds(10));
}

struct ShutdownAtExit {
  Nodes& nodes;
  ~ShutdownAtExit() {
    for (auto& n : nodes) n->swarm->shutdown();
  }
};

// An address on loopback where nothing listens: a dial to it is refused at once.
Multiaddr refused_address() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  a.close();
  return Multiaddr::ip_tcp("127.0.0.1", port);
}

// Relay, target (reserved on the relay) and client, with the client connected to the target
// through the relay.
Task<Nodes> relayed_pair(asio::any_io_executor ex, Role target_role, Role client_role,
                         std::function<void(Node& target, Node& client)> before_dial = {}) {
  Nodes nodes;
  nodes.push_back(co_await make_node(ex, Role::relay));
  nodes.push_back(co_await make_node(ex, target_role));
  nodes.push_back(co_await make_node(ex, client_role));
  Node &relay = *nodes[0], &target = *nodes[1], &client = *nodes[2];
  Multiaddr via = relay.addr.with(Protocol::p2p, relay.id().to_bytes());
  EXPECT_TRUE(target.swarm->listen_on(via.with(Protocol::p2p_circuit)));
  bool reserved = co_await eventually(nodes, [&] {
    for (const auto& a : target.swarm->listen_addresses())
      if (a.contains(Protocol::p2p_circuit)) return true;
    return false;
  });
  EXPECT_TRUE(reserved);
  if (before_dial) before_dial(target, client);
  EXPECT_TRUE(client.swarm->dial(
      DialOpts{target.id(), {via.with(Protocol::p2p_circuit).with(Protocol::p2p, target.id().to_bytes())}}));
  co_return nodes;
}

TEST(Dcutr, RelayedPeersEndWithADirectConnection) {
  run([&](asio::any_io_executor ex) -> Task<void> {
    // The client announces an address nobody listens on, so the target's dial is refused
    // and the direct connection is the client's dial, made in the dialer's role.
    Nodes nodes = co_await relayed_pair(ex, Role::punching, Role::punching, [](Node&, Node& client) {
      client.swarm->add_external_address(refused_address());
    });
    ShutdownAtExit guard{nodes};
    Node &target = *nodes[1], &client = *nodes[2];
    CO_ASSERT_TRUE(
        co_await eventually(nodes, [&] { return !target.events.empty() && !client.events.empty(); }));
    for (Node* n : {&target, &client}) {
      const auto& e = n->events[0];
      CO_ASSERT_TRUE(e.result.has_value());
      EXPECT_EQ(e.remote_peer_id, n == &target ? client.id() : target.id());
      EXPECT_EQ(n->connection(e.remote_peer_id, false), *e.result);
      EXPECT_NE(dcutr::to_string(e).find("result: Ok("), std::string::npos) << dcutr::to_string(e);
    }
    // The direct connection replaces the relayed one, which closes after its grace.
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return !target.connection(client.id(), true) && !client.connection(target.id(), true);
    }));
    EXPECT_TRUE(target.connection(client.id(), false));
    EXPECT_EQ(target.events.size(), 1u);
  });
}

// A node may be torn down while a replaced relayed connection still waits out its grace.
TEST(Dcutr, NodeGoneDuringTheRelayedGraceIsHarmless) {
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes = co_await relayed_pair(ex, Role::punching, Role::punching, [](Node&, Node& client) {
      client.swarm->add_external_address(refused_address());
    });
    Node &target = *nodes[1], &client = *nodes[2];
    CO_ASSERT_TRUE(
        co_await eventually(nodes, [&] { return !target.events.empty() && !client.events.empty(); }));
    for (auto& n : nodes) n->swarm->shutdown();
    nodes.clear();
    asio::steady_timer after_grace(ex);
    after_grace.expires_after(*punch_config().relayed_close_grace * 3);
    co_await after_grace.async_wait(asio::use_awaitable);
  });
}

TEST(Dcutr, ThreeFailedPunchesEndInAttemptsExceededOnBothSides) {
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes = co_await relayed_pair(ex, Role::punching, Role::punching, [](Node& target, Node& client) {
      target.swarm->add_external_address(refused_address());
      client.swarm->add_external_address(refused_address());
    });
    ShutdownAtExit guard{nodes};
    Node &target = *nodes[1], &client = *nodes[2];
    CO_ASSERT_TRUE(
        co_await eventually(nodes, [&] { return !target.events.empty() && !client.events.empty(); }));
    for (Node* n : {&target, &client}) {
      const auto& e = n->events[0];
      CO_ASSERT_TRUE(!e.result.has_value());
      EXPECT_EQ(e.result.error().kind, dcutr::Error::Kind::attempts_exceeded);
      EXPECT_EQ(e.result.error().attempts, 3u);
      auto text = dcutr::to_string(e);
      EXPECT_NE(text.find("Err(Error { inner: AttemptsExceeded(3) })"), std::string::npos) << text;
      EXPECT_EQ(text.find("Ok("), std::string::npos);
    }
    // Hole punching failed, the relayed connection stays.
    EXPECT_TRUE(target.connection(client.id(), true));
    EXPECT_FALSE(target.connection(client.id(), false));
  });
}

// A remote that answers garbage, stays silent or announces no address fails the upgrade
// once, with its reason, and leaves the relayed connection usable.
TEST(Dcutr, MisbehavingRemoteFailsCleanly) {
  struct Case {
    Role client_role;
    bool client_without_addresses;
    dcutr::Error::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {Role::bad_garbage, false, dcutr::Error::Kind::protocol, "Err(Error { inner: Protocol("},
      {Role::bad_silent, false, dcutr::Error::Kind::timeout, "Err(Error { inner: Timeout })"},
      {Role::punching, true, dcutr::Error::Kind::no_direct_connection, "NoDirectConnection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    run([&](asio::any_io_executor ex) -> Task<void> {
      Nodes nodes = co_await relayed_pair(ex, Role::punching, c.client_role, [&](Node&, Node& client) {
        // Only unspecified addresses: nothing the target could dial.
        if (c.client_without_addresses)
          client.swarm->add_external_address(*Multiaddr::parse("/ip4/0.0.0.0/tcp/4001"));
      });
      ShutdownAtExit guard{nodes};
      Node &target = *nodes[1], &client = *nodes[2];
      CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return !target.events.empty(); }));
      const auto& e = target.events[0];
      CO_ASSERT_TRUE(!e.result.has_value());
      EXPECT_EQ(e.result.error().kind, c.kind);
      EXPECT_NE(dcutr::to_string(e).find(c.text), std::string::npos) << dcutr::to_string(e);
      EXPECT_TRUE(target.connection(client.id(), true));
      EXPECT_EQ(target.events.size(), 1u);
    });
  }
}

}  // namespace
}  // namespace qb::net::dcutr_test
