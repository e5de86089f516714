/*
 * Builds the scene the NAT tests share and runs their common steps from the test thread.
 * make_world creates the namespaces first and then starts the relay and both peers in them. The
 * other steps hand a coroutine to a node's own thread through call() or spawn(), with ids and
 * texts copied in, and learn the result from the event logs the node records or from the stream
 * itself. In reserve and start_dial the wait inside the coroutine ends before the limit around it,
 * so a slow step returns as an ordinary failure.
 */
#include "net/tcp/netns_tests/lab_world.h"

namespace qb::net::lab {

using namespace qb::p2p;

std::optional<World> make_world(const WorldOptions& options) {
  LabSpec spec;
  spec.public_hosts = {"relay", "server"};
  spec.private_networks = {{"nat-a", options.nat_a, {"a"}}, {"nat-b", options.nat_b, {"b"}}};
  auto lab = NatLab::create(spec);
  if (!lab) {
    ADD_FAILURE() << "lab: " << lab.error();
    return std::nullopt;
  }
  // The lab goes in before any peer because start() looks hosts up through w.lab. Members are
  // destroyed in reverse order, so the nodes go away before the namespaces they live in.
  World w{std::move(*lab), nullptr, nullptr, nullptr};
  auto start = [&](const std::string& name, bool relay_server) -> std::unique_ptr<LabPeer> {
    PeerConfig config;
    config.relay_server = relay_server;
    // Runs after relay_server is set, so a test's hook has the last word on every setting.
    if (options.configure) options.configure(name, config);
    auto peer = LabPeer::start(w.lab->host(name), std::move(config));
    if (!peer) {
      ADD_FAILURE() << "peer: " << peer.error();
      return nullptr;
    }
    return std::move(*peer);
  };
  w.relay = start("relay", true);
  w.a = start("a", false);
  w.b = start("b", false);
  // Checked only after all three attempts, so one run reports each node that could not start.
  if (!w.relay || !w.a || !w.b) return std::nullopt;
  return w;
}

bool lab_global(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    if (b[0] == 198 && b[1] == 51 && b[2] == 100) return true;
  }
  return autonat::is_global_ip(ip);
}

Multiaddr circuit_listen_address(const LabPeer& relay) {
  return relay.p2p_address().with(Protocol::p2p_circuit);
}

Multiaddr circuit_address(const LabPeer& relay, const LabPeer& target) {
  return circuit_listen_address(relay).with(Protocol::p2p, target.id().to_bytes());
}

bool reserve(LabPeer& peer, const LabPeer& relay) {
  const Multiaddr listen = circuit_listen_address(relay);
  const PeerId relay_id = relay.id();
  auto r = peer.call<bool>(
      [listen, relay_id](Node& n) -> Task<bool> {
        // Listening on the circuit address only begins the reservation; the relay's acceptance
        // arrives later as a client event. The wait scans the whole log, so an acceptance recorded
        // before the wait began is found as well.
        if (!n.swarm->listen_on(listen)) co_return false;
        co_return co_await n.until(
            [&] {
              for (const auto* e : Node::of<relay::client_event::ReservationReqAccepted>(n.client_events))
                if (e->relay_peer_id == relay_id) return true;
              return false;
            },
            45s);
      },
      50s);
  return r.value_or(false);
}

DialOutcome dial(LabPeer& from, DialOpts opts, Duration limit) {
  // The limits widen outwards: with 45s the event wait ends at 45s, the spawned body at 50s, and
  // settle() gives up on the node only at 80s.
  auto r = LabPeer::settle(start_dial(from, std::move(opts), limit), limit + 5s);
  return r.value_or(std::unexpected(std::string("the node did not answer")));
}

std::future<std::optional<DialOutcome>> start_dial(LabPeer& from, DialOpts opts, Duration limit) {
  return from.spawn<DialOutcome>(
      [opts = std::move(opts), limit](Node& n) -> Task<DialOutcome> {
        auto started = n.swarm->dial(opts);
        if (!started) co_return std::unexpected(started.error().text());
        // Ties the events to this dial; those of other connections in the same log are passed
        // over.
        const ConnectionId id = *started;
        // Stands as the answer if neither event comes, which is why the result of until() is not
        // looked at.
        DialOutcome outcome = std::unexpected(std::string("no outcome within the limit"));
        co_await n.until(
            [&] {
              for (const auto* e : Node::of<swarm_event::ConnectionEstablished>(n.swarm_events))
                if (e->connection_id == id) {
                  outcome = id;
                  return true;
                }
              for (const auto* e : Node::of<swarm_event::OutgoingConnectionError>(n.swarm_events))
                if (e->connection_id == id) {
                  outcome = std::unexpected(e->error.text());
                  return true;
                }
              return false;
            },
            limit);
        co_return outcome;
      },
      limit + 5s);
}

bool exchange(LabPeer& from, ConnectionId connection, LabPeer& to) {
  const std::string greeting = "greetings from " + from.name() + " to " + to.name();
  const std::string answer = "and back from " + to.name();
  const PeerId sender = from.id();
  // The answering side waits for the stream first, on its own thread.
  auto answered = to.spawn<bool>(
      [greeting, answer, sender](Node& n) -> Task<bool> {
        auto arrival = co_await n.inbox->next();
        // The inbox delivers streams from any peer, so the sender is checked before its data is
        // read.
        if (arrival.connection.peer != sender) co_return false;
        // Returns only at the end of the stream, so the answer waits for the sender's
        // close_write(); 1 << 16 caps the greeting at 65536 bytes.
        auto got = co_await io::read_to_end(*arrival.stream, 1 << 16);
        if (!got || std::string(got->begin(), got->end()) != greeting) co_return false;
        auto w = co_await io::write_all(*arrival.stream, as_bytes(answer));
        if (!w) co_return false;
        auto c = co_await arrival.stream->close_write();
        co_return c.has_value();
      },
      45s);
  auto sent = from.call<std::string>(
      [connection, greeting](Node& n) -> Task<std::string> {
        std::vector<std::string> protocols{kExchangeProtocol};
        auto opened = co_await n.swarm->open_stream(connection, protocols);
        if (!opened) co_return "open: " + opened.error().text();
        auto& s = *opened->stream;
        auto w = co_await io::write_all(s, as_bytes(greeting));
        if (!w) co_return "write: " + w.error().message;
        // Closes only our writing half: the other side sees the end of the greeting, and its
        // answer can still be read below.
        if (auto c = co_await s.close_write(); !c) co_return "close: " + c.error().message;
        auto got = co_await io::read_to_end(s, 1 << 16);
        if (!got) co_return "read: " + got.error().message;
        co_return std::string(got->begin(), got->end());
      },
      45s);
  // Collected even when the sender failed, so the answering coroutine has finished or been
  // cancelled before the checks run.
  bool answered_ok = LabPeer::settle(std::move(answered), 45s).value_or(false);
  EXPECT_TRUE(sent.has_value()) << "the sender timed out";
  if (sent) {
    EXPECT_EQ(*sent, answer);
  }
  EXPECT_TRUE(answered_ok) << to.name() << " did not read the greeting or could not answer";
  return answered_ok && sent && *sent == answer;
}

}  // namespace qb::net::lab
