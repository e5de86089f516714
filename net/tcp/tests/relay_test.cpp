// Circuit relay among three of our nodes over real TCP on 127.0.0.1 (a client, a relay and
// a target), with the network's pre-shared key on every TCP connection and one ManualClock
// for reservation expiry and renewal.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "net/tcp/src/tcp_transport.h"
#include "net/tcp/tests/poll_util.h"
#include "p2p/src/ping/behaviour.h"
#include "p2p/src/relay/client.h"
#include "p2p/src/relay/server.h"
#include "p2p/tests/listen_util.h"
#include "p2p/tests/test_util.h"

namespace qb::net::relay_test {
namespace {

using namespace qb::p2p;
using qb::p2p::testing::run;

// A node is either a relay with `server` set or a client with `client` set, never both; the other
// pointer stays null. The event vectors only grow, so conditions can look back over the whole run
// however often they are polled.
struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<relay::Client> client;
  std::shared_ptr<relay::Server> server;
  std::shared_ptr<ping::Behaviour> ping;
  Multiaddr addr;
  std::vector<relay::ClientEvent> client_events;
  std::vector<relay::ServerEvent> server_events;
  std::vector<SwarmEvent> swarm_events;
  std::vector<ping::Event> pings;
  PeerId id() const { return swarm->local_peer_id(); }
  // Moves whatever is queued into the vectors without waiting. eventually() calls it on every node
  // before each check, so a condition sees the latest events of all three.
  void drain() {
    while (auto e = swarm->try_next_event()) swarm_events.push_back(std::move(*e));
    while (auto e = ping->try_next_event()) pings.push_back(std::move(*e));
    if (client)
      while (auto e = client->try_next_event()) client_events.push_back(std::move(*e));
    if (server)
      while (auto e = server->try_next_event()) server_events.push_back(std::move(*e));
  }
  // Returns pointers into client_events. A later drain() may reallocate that vector, so fetch the
  // list again after each eventually() instead of keeping it.
  template <class E>
  std::vector<const E*> client_of() const {
    std::vector<const E*> out;
    for (const auto& e : client_events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(x);
    return out;
  }
  // The same lifetime rule holds here: the pointers are good until the next drain().
  template <class E>
  std::vector<const E*> server_of() const {
    std::vector<const E*> out;
    for (const auto& e : server_events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(x);
    return out;
  }
};
using Nodes = std::vector<std::unique_ptr<Node>>;

// The config keeps a pointer to the clock, so the clock has to outlive the swarms; the tests
// declare it outside run(). The key bytes are the same for every node, as both ends of a
// connection must share them. Without an idle timeout the swarm's default stays.
SwarmConfig swarm_config(ManualClock& clock, std::optional<Duration> idle_timeout) {
  SwarmConfig sc;
  sc.clock = &clock;
  if (idle_timeout) sc.idle_connection_timeout = *idle_timeout;
  std::array<std::uint8_t, 32> key{};
  key[3] = 9;
  sc.upgrade.psk = PreSharedKey(key);
  return sc;
}

// Passing a server config makes the node a relay; passing none makes it a relay client.
Task<std::unique_ptr<Node>> make_node(asio::any_io_executor ex, ManualClock& clock,
                                      std::optional<relay::ServerConfig> server,
                                      std::optional<Duration> idle_timeout = std::nullopt) {
  auto n = std::make_unique<Node>();
  std::shared_ptr<Transport> transport = TcpTransport::create(ex);
  // The client is created before the swarm because its transport wraps the TCP one and has to be
  // handed to Swarm::create. The same client object is then added as a behaviour, so the transport
  // and the behaviour work on shared state.
  if (!server) {
    n->client = std::make_shared<relay::Client>(ex, relay::ClientConfig{});
    transport = std::make_shared<relay::ClientTransport>(n->client, transport);
  }
  n->swarm = Swarm::create(ex, Keypair::generate(), transport, swarm_config(clock, idle_timeout));
  if (n->client) n->swarm->add_behaviour(n->client);
  if (server) {
    n->server = std::make_shared<relay::Server>(ex, *server);
    n->swarm->add_behaviour(n->server);
  }
  // Pings are rare in idle tests: their streams must not be what keeps a connection open.
  ping::Config pc;
  // 24 h is far beyond the 8 × 31 = 248 s that the idle test can advance its clock.
  if (idle_timeout) pc.interval = pc.timeout = 24h;
  n->ping = std::make_shared<ping::Behaviour>(ex, pc);
  n->swarm->add_behaviour(n->ping);
  // Every node listens on plain TCP, clients included; the address with the port the system chose
  // is stored for building relay addresses.
  EXPECT_TRUE(n->swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
  n->addr = co_await qb::p2p::testing::next_listen_address(*n->swarm);
  co_return n;
}

// Up to 5000 polls 1 ms apart, so a condition that never holds costs at least 5 s of real time.
// Polling does not move the ManualClock; only advance() does. The unqualified `testing` resolves
// to qb::net::testing, which is why the p2p helpers are spelled out in full elsewhere.
Task<bool> eventually(Nodes& nodes, std::function<bool()> cond) {
  return testing::eventually(nodes, std::move(cond), 5000, std::chrono::milliseconds(1));
}

Multiaddr via(const Node& relay) { return relay.addr.with(Protocol::p2p, relay.id().to_bytes()); }

Multiaddr circuit_to(const Node& relay, const Node& target) {
  return via(relay).with(Protocol::p2p_circuit).with(Protocol::p2p, target.id().to_bytes());
}

// Searches the recorded history, so it stays true after the connection has closed. The p2p-circuit
// part of the remote address is what sets a relayed connection apart from a direct one.
bool connected_through_circuit(const Node& n, const PeerId& peer) {
  for (const auto& e : n.swarm_events)
    if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&e))
      if (c->peer == peer && c->endpoint.remote_address().contains(Protocol::p2p_circuit)) return true;
  return false;
}

// One successful ping is enough; failures before or after it are ignored.
bool pinged(const Node& n, const PeerId& peer) {
  for (const auto& p : n.pings)
    if (p.peer == peer && p.result) return true;
  return false;
}

void shutdown(Nodes& nodes) {
  for (auto& n : nodes) n->swarm->shutdown();
}

// Shuts the nodes down however the test body leaves, so a failed assertion ends the run.
struct ShutdownAtExit {
  // Declare the guard after the nodes it refers to, so that it is destroyed first and the vector
  // still exists when the destructor runs.
  Nodes& nodes;
  ~ShutdownAtExit() { shutdown(nodes); }
};

// Returns the first relayed connection on record, even if it has since closed. After a second
// circuit to the same peer it would still give the id of the first.
std::optional<ConnectionId> circuit_connection(const Node& n, const PeerId& peer) {
  for (const auto& e : n.swarm_events)
    if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&e))
      if (c->peer == peer && c->endpoint.remote_address().contains(Protocol::p2p_circuit))
        return c->connection_id;
  return std::nullopt;
}

// Null means the close has not been seen yet, which lets conditions use the result as a truth
// value. The pointer refers into swarm_events and is good only until the next drain().
const swarm_event::ConnectionClosed* closed_event(const Node& n, ConnectionId id) {
  for (const auto& e : n.swarm_events)
    if (auto* c = std::get_if<swarm_event::ConnectionClosed>(&e))
      if (c->connection_id == id) return c;
  return nullptr;
}

// The order is fixed and callers index by it: 0 is the relay, 1 the target, 2 the client. The
// nodes are held by unique_ptr, so references to them stay valid when the vector grows or is
// moved.
Task<Nodes> three_nodes(asio::any_io_executor ex, ManualClock& clock, relay::ServerConfig sc,
                        std::optional<Duration> idle_timeout = std::nullopt) {
  Nodes nodes;
  // Declares two optionals: `server` holds the config, and `none` stays empty and so selects a
  // client.
  std::optional<relay::ServerConfig> server = sc, none;
  nodes.push_back(co_await make_node(ex, clock, server, idle_timeout));
  nodes.push_back(co_await make_node(ex, clock, none, idle_timeout));
  nodes.push_back(co_await make_node(ex, clock, none, idle_timeout));
  co_return nodes;
}

// Each swarm numbers connections for itself, so one circuit has two ids, and each may be used only
// with the swarm of its own end.
struct OpenCircuit {
  ConnectionId at_client, at_target;
};

// The target reserves on the relay and the client dials it through the relay.
Task<std::optional<OpenCircuit>> open_circuit(Nodes& nodes, Node& relay, Node& target, Node& client) {
  if (!target.swarm->listen_on(via(relay).with(Protocol::p2p_circuit))) co_return std::nullopt;
  // The dial has to wait for the reservation: without one the relay refuses the circuit with
  // NO_RESERVATION.
  if (!co_await eventually(
          nodes, [&] { return !target.client_of<relay::client_event::ReservationReqAccepted>().empty(); }))
    co_return std::nullopt;
  if (!client.swarm->dial(DialOpts{target.id(), {circuit_to(relay, target)}})) co_return std::nullopt;
  // The two ends record the connection at different moments, so both are awaited. That also makes
  // the dereferences in the return below valid.
  if (!co_await eventually(nodes, [&] {
        return circuit_connection(client, target.id()) && circuit_connection(target, client.id());
      }))
    co_return std::nullopt;
  co_return OpenCircuit{*circuit_connection(client, target.id()), *circuit_connection(target, client.id())};
}

TEST(Relay, ClientReachesTargetThroughItsReservation) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    std::optional<relay::ServerConfig> server = relay::ServerConfig{}, none;
    nodes.push_back(co_await make_node(ex, clock, server));
    nodes.push_back(co_await make_node(ex, clock, none));
    nodes.push_back(co_await make_node(ex, clock, none));
    Node &relay = *nodes[0], &target = *nodes[1], &client = *nodes[2];

    CO_ASSERT_TRUE(target.swarm->listen_on(via(relay).with(Protocol::p2p_circuit)));
    // The call to listen_on only starts the reservation; the relay's answer arrives later as an
    // event.
    CO_ASSERT_TRUE(co_await eventually(
        nodes, [&] { return !target.client_of<relay::client_event::ReservationReqAccepted>().empty(); }));
    auto accepted = target.client_of<relay::client_event::ReservationReqAccepted>();
    EXPECT_FALSE(accepted[0]->renewal);
    // 86400 s is 24 hours, the limit a relay with a default ServerConfig reports.
    EXPECT_EQ(accepted[0]->limit->duration, 86400u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(relay::to_string(target.client_events[0]).rfind("ReservationReqAccepted {", 0), 0u);
    EXPECT_EQ(relay.server->reservation_count(), 1u);
    auto listen = target.swarm->listen_addresses();
    // The listener is listed under the address it was asked for, ending in /p2p-circuit without
    // the target's own id.
    EXPECT_NE(std::find(listen.begin(), listen.end(), via(relay).with(Protocol::p2p_circuit)), listen.end());

    auto d = client.swarm->dial(DialOpts{target.id(), {circuit_to(relay, target)}});
    CO_ASSERT_TRUE(d);
    // Both ends see a relayed connection, and ping answers travel the circuit.
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return connected_through_circuit(client, target.id()) &&
             connected_through_circuit(target, client.id()) && pinged(client, target.id()) &&
             pinged(target, client.id());
    }));
    EXPECT_EQ(client.client_of<relay::client_event::OutboundCircuitEstablished>().size(), 1u);
    auto inbound = target.client_of<relay::client_event::InboundCircuitEstablished>();
    CO_ASSERT_TRUE(inbound.size() == 1);
    EXPECT_EQ(inbound[0]->src_peer_id, client.id());
    // The relay counts one accepted circuit for the pair, though each end reports its own event.
    EXPECT_EQ(relay.server_of<relay::server_event::CircuitReqAccepted>().size(), 1u);
    EXPECT_EQ(relay.server->circuit_count(), 1u);

    shutdown(nodes);
  });
}

TEST(Relay, ReservationRenewsBeforeExpiryAndLapsesWithoutRenewal) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    relay::ServerConfig sc;
    sc.reservation_duration = 60s;
    Nodes nodes;
    std::optional<relay::ServerConfig> server = sc, none;
    nodes.push_back(co_await make_node(ex, clock, server));
    nodes.push_back(co_await make_node(ex, clock, none));
    nodes.push_back(co_await make_node(ex, clock, none));
    Node &relay = *nodes[0], &target = *nodes[1], &client = *nodes[2];
    auto lid = target.swarm->listen_on(via(relay).with(Protocol::p2p_circuit));
    CO_ASSERT_TRUE(lid);
    // Advancing the clock before anything sleeps on it could miss the renewal timer, which would
    // then be set from the later time. Hence the wait for a sleeper as well as for the first
    // acceptance.
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return target.client_of<relay::client_event::ReservationReqAccepted>().size() == 1 &&
             clock.sleepers() > 0;
    }));
    // Renewal at three quarters of the 60 s.
    clock.advance(45s);
    CO_ASSERT_TRUE(co_await eventually(
        nodes, [&] { return target.client_of<relay::client_event::ReservationReqAccepted>().size() == 2; }));
    EXPECT_TRUE(target.client_of<relay::client_event::ReservationReqAccepted>()[1]->renewal);
    EXPECT_EQ(relay.server_of<relay::server_event::ReservationReqAccepted>().back()->renewed, true);
    // A renewal replaces the peer's reservation and does not add a second.
    EXPECT_EQ(relay.server->reservation_count(), 1u);

    // The relay's store forgets a reservation that was not renewed in time.
    target.swarm->remove_listener(*lid);
    // The renewal at 45 s moved the expiry to 45 + 60 = 105 s. This brings the clock to 45 + 61 =
    // 106 s, just past it, and with the listener removed nothing renews again.
    clock.advance(61s);
    auto d = client.swarm->dial(DialOpts{target.id(), {circuit_to(relay, target)}});
    CO_ASSERT_TRUE(d);
    // The dial itself is accepted locally; the relay's refusal shows up afterwards as a client
    // event.
    CO_ASSERT_TRUE(co_await eventually(
        nodes, [&] { return !client.client_of<relay::client_event::OutboundCircuitReqFailed>().empty(); }));
    EXPECT_NE(
        client.client_of<relay::client_event::OutboundCircuitReqFailed>()[0]->error.find("NO_RESERVATION"),
        std::string::npos);
    EXPECT_FALSE(relay.server_of<relay::server_event::ReservationTimedOut>().empty());
    EXPECT_EQ(relay.server->reservation_count(), 0u);
    shutdown(nodes);
  });
}

TEST(Relay, LimitsRefuseReservationsAndCircuits) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    relay::ServerConfig sc;
    // One reservation lets the first peer in and turns the second away. Zero circuits refuses even
    // a dial to a peer that does hold a reservation.
    sc.max_reservations = 1;
    sc.max_circuits = 0;
    Nodes nodes;
    std::optional<relay::ServerConfig> server = sc, none;
    nodes.push_back(co_await make_node(ex, clock, server));
    nodes.push_back(co_await make_node(ex, clock, none));
    nodes.push_back(co_await make_node(ex, clock, none));
    Node &relay = *nodes[0], &first = *nodes[1], &second = *nodes[2];
    auto listen_addr = via(relay).with(Protocol::p2p_circuit);
    CO_ASSERT_TRUE(first.swarm->listen_on(listen_addr));
    // The first peer must hold the single slot before the second asks, or it would be open which
    // of them is refused.
    CO_ASSERT_TRUE(co_await eventually(
        nodes, [&] { return !first.client_of<relay::client_event::ReservationReqAccepted>().empty(); }));
    // Listening succeeds here although the reservation will be refused; the refusal arrives as
    // ReservationReqFailed.
    CO_ASSERT_TRUE(second.swarm->listen_on(listen_addr));
    CO_ASSERT_TRUE(co_await eventually(
        nodes, [&] { return !second.client_of<relay::client_event::ReservationReqFailed>().empty(); }));
    auto failed = second.client_of<relay::client_event::ReservationReqFailed>();
    EXPECT_NE(failed[0]->error.find("RESOURCE_LIMIT_EXCEEDED"), std::string::npos);
    EXPECT_EQ(relay.server_of<relay::server_event::ReservationReqDenied>()[0]->status,
              relay::Status::resource_limit_exceeded);

    // No circuit is allowed at all; the dial fails with the relay's answer.
    auto d = second.swarm->dial(DialOpts{first.id(), {circuit_to(relay, first)}});
    CO_ASSERT_TRUE(d);
    // The first peer's reservation is still held, so the refusal comes from the circuit limit and
    // not from a missing reservation. The relay and the dialler report it separately, hence both
    // conditions.
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return !relay.server_of<relay::server_event::CircuitReqDenied>().empty() &&
             !second.client_of<relay::client_event::OutboundCircuitReqFailed>().empty();
    }));
    EXPECT_EQ(relay.server_of<relay::server_event::CircuitReqDenied>()[0]->status,
              relay::Status::resource_limit_exceeded);
    // Addresses that are not circuits never reach the relay client.
    EXPECT_FALSE(second.swarm->listen_on(*Multiaddr::parse("/p2p-circuit")));
    shutdown(nodes);
  });
}

// However a circuit ends, the relay reports it and the end that did not close learns of it.
TEST(Relay, ClosingEitherEndReachesTheOtherAndTheRelay) {
  enum class How { client_closes, target_closes, client_leaves_relay, duration_limit };
  // Every way of ending gets its own clock and nodes, so no event or elapsed time carries over to
  // the next. The trace prints the enum's number, from 0 for client_closes to 3 for
  // duration_limit.
  for (How how : {How::client_closes, How::target_closes, How::client_leaves_relay, How::duration_limit}) {
    SCOPED_TRACE(static_cast<int>(how));
    ManualClock clock;
    run([&](asio::any_io_executor ex) -> Task<void> {
      relay::ServerConfig sc;
      sc.circuit_duration = 120s;
      Nodes nodes = co_await three_nodes(ex, clock, sc);
      ShutdownAtExit guard{nodes};
      Node &relay = *nodes[0], &target = *nodes[1], &client = *nodes[2];
      auto circuit = co_await open_circuit(nodes, relay, target, client);
      CO_ASSERT_TRUE(circuit);
      // A quiet circuit: nothing the target still sends may be what ends it at the relay.
      CO_ASSERT_TRUE(co_await eventually(
          nodes, [&] { return pinged(client, target.id()) && pinged(target, client.id()); }));
      switch (how) {
        case How::client_closes:
          // Closes the relayed connection only; the client's own connection to the relay is left
          // alone.
          client.swarm->close_connection(circuit->at_client);
          break;
        case How::target_closes:
          target.swarm->close_connection(circuit->at_target);
          break;
        case How::client_leaves_relay:
          // Drops the TCP connection beneath the circuit, so the relay sees a lost connection
          // instead of an orderly end.
          for (auto id : client.swarm->connections_of(relay.id())) client.swarm->close_connection(id);
          break;
        case How::duration_limit:
          // The clock may move only once something sleeps on it; 121 s then passes the 120 s
          // circuit limit by one.
          CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return clock.sleepers() > 0; }));
          clock.advance(121s);
          break;
      }
      // All three parties must notice: each end by its own connection id, the relay by its
      // CircuitClosed event.
      CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
        return closed_event(client, circuit->at_client) && closed_event(target, circuit->at_target) &&
               !relay.server_of<relay::server_event::CircuitClosed>().empty();
      }));
      auto ended = relay.server_of<relay::server_event::CircuitClosed>();
      // Source and destination follow who dialled, not who closed, so the client is the source in
      // all four cases.
      EXPECT_EQ(ended[0]->src_peer_id, client.id());
      EXPECT_EQ(ended[0]->dst_peer_id, target.id());
      // A clean close ends both directions without an error; a lost connection or the
      // duration limit carries one.
      const bool clean = how == How::client_closes || how == How::target_closes;
      // An error is expected exactly for client_leaves_relay and duration_limit.
      EXPECT_EQ(ended[0]->error.has_value(), !clean) << ended[0]->error.value_or("-");
      if (how == How::duration_limit) {
        EXPECT_NE(ended[0]->error.value_or("").find("duration"), std::string::npos);
      }
      // CircuitClosed must also be the last event the relay has recorded at this point.
      EXPECT_NE(relay::to_string(relay.server_events.back()).find("CircuitClosed {"), std::string::npos);
      EXPECT_EQ(relay.server->circuit_count(), 0u);
      shutdown(nodes);
    });
  }
}

// The swarm's idle timeout leaves the connection to the relay open while the reservation
// is wanted, and closes it once the circuit listener is gone.
TEST(Relay, IdleTimeoutSparesAWantedReservation) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    relay::ServerConfig sc;
    // Long enough that the reservation does not come near expiry: the clock advances at most 248 s
    // in this test, against 3600 s.
    sc.reservation_duration = 3600s;
    Nodes nodes = co_await three_nodes(ex, clock, sc, 30s);
    ShutdownAtExit guard{nodes};
    Node &relay = *nodes[0], &target = *nodes[1];
    auto lid = target.swarm->listen_on(via(relay).with(Protocol::p2p_circuit));
    CO_ASSERT_TRUE(lid);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return !target.client_of<relay::client_event::ReservationReqAccepted>().empty() &&
             target.swarm->is_connected(relay.id());
    }));
    // Each step of 31 s exceeds the 30 s idle timeout, 124 s in total. Waiting for a sleeper
    // before each step gives timers the chance to be set again, so these count as separate idle
    // periods and not one long jump.
    for (int i = 0; i < 4; ++i) {
      CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return clock.sleepers() > 0; }));
      clock.advance(31s);
    }
    // The reservation still carries a circuit after those idle periods.
    Node& client = *nodes[2];
    CO_ASSERT_TRUE(client.swarm->dial(DialOpts{target.id(), {circuit_to(relay, target)}}));
    // A circuit seen from both ends shows that the relay can still reach the target over the
    // connection that was kept.
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return circuit_connection(target, client.id()) && circuit_connection(client, target.id());
    }));
    EXPECT_TRUE(target.client_of<relay::client_event::ReservationReqFailed>().empty());
    EXPECT_EQ(relay.server->reservation_count(), 1u);
    // The circuit is ended first and the relay's count awaited, so that it cannot be what keeps
    // the target's connection to the relay open in the next part.
    for (auto id : client.swarm->connections_of(target.id())) client.swarm->close_connection(id);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return relay.server->circuit_count() == 0; }));

    // With the listener gone the reservation is no longer wanted, and the idle timeout may now
    // apply to that connection.
    target.swarm->remove_listener(*lid);
    bool gone = false;
    // How many steps the timeout needs depends on when its timer starts, so up to four are tried
    // and the loop stops at the first that closes the connection. A step without effect costs the
    // full polling time of eventually().
    for (int i = 0; i < 4 && !gone; ++i) {
      CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return clock.sleepers() > 0; }));
      clock.advance(31s);
      gone = co_await eventually(nodes, [&] { return !target.swarm->is_connected(relay.id()); });
    }
    EXPECT_TRUE(gone);
    shutdown(nodes);
  });
}

TEST(Relay, CircuitsPerPeerAreLimited) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    relay::ServerConfig sc;
    // The total circuit limit keeps its default, so the refusal below comes from the limit per
    // peer.
    sc.max_circuits_per_peer = 1;
    Nodes nodes = co_await three_nodes(ex, clock, sc);
    ShutdownAtExit guard{nodes};
    Node &relay = *nodes[0], &target = *nodes[1], &client = *nodes[2];
    auto circuit = co_await open_circuit(nodes, relay, target, client);
    CO_ASSERT_TRUE(circuit);
    DialOpts again{target.id(), {circuit_to(relay, target)}};
    // The client already has a connection to the target through the first circuit, so the dial
    // must be told to go ahead anyway.
    again.condition = PeerCondition::always;
    CO_ASSERT_TRUE(client.swarm->dial(again));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return !relay.server_of<relay::server_event::CircuitReqDenied>().empty() &&
             !client.client_of<relay::client_event::OutboundCircuitReqFailed>().empty();
    }));
    EXPECT_EQ(relay.server_of<relay::server_event::CircuitReqDenied>()[0]->status,
              relay::Status::resource_limit_exceeded);
    // The refused request leaves the first circuit in place.
    EXPECT_EQ(relay.server->circuit_count(), 1u);
    // Once the first circuit is gone the pair may open another.
    client.swarm->close_connection(circuit->at_client);
    // Dialling again before the relay has let go of the first circuit could be refused once more,
    // so its count must reach zero first.
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return relay.server->circuit_count() == 0; }));
    CO_ASSERT_TRUE(client.swarm->dial(again));
    // Accepted requests are counted over the whole run: the first circuit and this one make two,
    // and the refused attempt is not among them.
    CO_ASSERT_TRUE(co_await eventually(
        nodes, [&] { return relay.server_of<relay::server_event::CircuitReqAccepted>().size() == 2; }));
    shutdown(nodes);
  });
}

}  // namespace
}  // namespace qb::net::relay_test
