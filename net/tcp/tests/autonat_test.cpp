// AutoNAT among our own nodes over real TCP on 127.0.0.1, with one ManualClock for the probe
// schedule. Loopback is not a global address, so the tests widen the rule that says which
// IPs are global: to everything, or to everything but 127.0.0.2.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/tcp/src/tcp_transport.h"
#include "net/tcp/tests/poll_util.h"
#include "p2p/src/autonat/behaviour.h"
#include "p2p/src/core/framing.h"
#include "p2p/tests/listen_util.h"
#include "p2p/tests/test_util.h"

namespace qb::net::autonat_test {
namespace {

using namespace qb::p2p;
using namespace qb::p2p::autonat;
using qb::p2p::testing::run;

const std::string kProtocol = "/libp2p/autonat/1.0.0";

Config loopback_config() {
  Config c;
  c.is_global = [](const boost::asio::ip::address&) { return true; };
  return c;
}

// A server that answers every request with the next of `replies` (framed bytes as they go
// on the wire; an empty one means no answer at all).
class ScriptedServer final : public p2p::Behaviour, public std::enable_shared_from_this<ScriptedServer> {
 public:
  ScriptedServer(asio::any_io_executor ex, std::deque<Bytes> replies)
      : ex_(ex), replies_(std::move(replies)) {}
  std::vector<std::string> inbound_protocols() const override { return {kProtocol}; }
  void on_inbound_stream(const ConnectionInfo&, std::unique_ptr<io::ByteStream> s,
                         const std::string&) override {
    Bytes reply;
    if (!replies_.empty()) {
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
    asio::co_spawn(ex_, answer(std::move(s), std::move(reply)), asio::detached);
  }
  // Requests read whole: the client sends one only after its protocol negotiation ended.
  int requests_read() const { return requests_read_; }

 private:
  Task<void> answer(std::unique_ptr<io::ByteStream> s, Bytes reply) {
    auto self = shared_from_this();
    auto request = co_await read_length_prefixed(*s, kMaxMessageSize);
    if (!request) co_return;
    ++requests_read_;
    if (reply.empty()) {
      // Silent: the stream stays open, unanswered, for as long as the server lives (the
      // client half-closes after its request, so reading on would end and drop it).
      silent_.push_back(std::move(s));
      co_return;
    }
    auto w = co_await io::write_all(*s, reply);
    if (w) co_await s->close_write();
    co_await io::read_to_end(*s, 1024);  // until the client drops the stream
  }
  asio::any_io_executor ex_;
  std::deque<Bytes> replies_;
  std::vector<std::unique_ptr<io::ByteStream>> silent_;
  int requests_read_ = 0;
};

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<autonat::Behaviour> autonat;  // none for a scripted or raw peer
  Multiaddr addr;
  std::vector<Event> events;
  std::vector<SwarmEvent> swarm_events;
  PeerId id() const { return swarm->local_peer_id(); }
  void drain() {
    while (auto e = swarm->try_next_event()) swarm_events.push_back(std::move(*e));
    if (autonat)
      while (auto e = autonat->try_next_event()) events.push_back(std::move(*e));
  }
  template <class E>
  std::vector<const E*> of() const {
    std::vector<const E*> out;
    for (const auto& e : events)
      if (auto* x = std::get_if<E>(&e)) out.push_back(x);
    return out;
  }
};
using Nodes = std::vector<std::unique_ptr<Node>>;

// A node with AutoNAT (when `config` is given) or `extra` as its behaviour, listening on
// `listen` unless that is empty.
Task<std::unique_ptr<Node>> make_node(asio::any_io_executor ex, ManualClock& clock,
                                      std::optional<Config> config,
                                      std::string listen = "/ip4/127.0.0.1/tcp/0",
                                      std::shared_ptr<p2p::Behaviour> extra = nullptr) {
  auto n = std::make_unique<Node>();
  SwarmConfig sc;
  sc.clock = &clock;
  n->swarm = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), sc);
  if (config) {
    n->autonat = std::make_shared<autonat::Behaviour>(ex, *config);
    n->swarm->add_behaviour(n->autonat);
  }
  if (extra) n->swarm->add_behaviour(extra);
  if (listen.empty()) co_return n;
  EXPECT_TRUE(n->swarm->listen_on(*Multiaddr::parse(listen)));
  n->addr = co_await qb::p2p::testing::next_listen_address(*n->swarm);
  co_return n;
}

Task<bool> eventually(Nodes& nodes, std::function<bool()> cond) {
  return testing::eventually(nodes, std::move(cond), 10000, std::chrono::milliseconds(1));
}

Task<bool> connect(Nodes& nodes, Node& from, Node& to) {
  if (!from.swarm->dial(DialOpts{to.id(), {to.addr}})) co_return false;
  co_return co_await eventually(nodes, [&] { return from.swarm->is_connected(to.id()); });
}

// Stops every node however the test body ends, before the swarms go away.
struct StopAll {
  Nodes& nodes;
  ~StopAll() {
    for (auto& n : nodes) {
      if (n->autonat) n->autonat->stop();
      n->swarm->shutdown();
    }
  }
};

// Loopback TCP ports that nothing listens on.
// Ports bound without listening: a connect to one is refused, and no other test can take
// it while the holder lives (a freed port may be handed to a parallel test's listener).
struct ClosedPorts {
  std::vector<asio::ip::tcp::socket> held;
  std::vector<std::uint16_t> ports;
};

ClosedPorts closed_ports(asio::any_io_executor ex, int count) {
  ClosedPorts out;
  for (int i = 0; i < count; ++i) {
    asio::ip::tcp::socket s(ex);
    s.open(asio::ip::tcp::v4());
    s.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    out.ports.push_back(s.local_endpoint().port());
    out.held.push_back(std::move(s));
  }
  return out;
}

bool dialed_back(const Node& client, const PeerId& server) {
  for (const auto& e : client.swarm_events)
    if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&e))
      if (c->peer == server && !c->endpoint.dialer) return true;
  return false;
}

TEST(Autonat, ProbesOnScheduleAndGainsConfidence) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    StopAll stop{nodes};
    for (int i = 0; i < 4; ++i) nodes.push_back(co_await make_node(ex, clock, loopback_config()));
    Node& client = *nodes[3];
    for (int i = 0; i < 3; ++i) CO_ASSERT_TRUE(co_await connect(nodes, client, *nodes[i]));
    const TimePoint t0 = clock.now();
    auto& an = *client.autonat;
    EXPECT_EQ(an.next_probe(), t0 + 10s);

    clock.advance(10s - 1ms);
    EXPECT_EQ(an.next_probe(), t0 + 10s);
    // Probes at 10, 40, 70 and 100 s while not yet confident; each server at most once in
    // 90 s, so the fourth probe goes back to the first server.
    const std::vector<Duration> at{10s, 40s, 70s, 100s, 160s};
    const std::vector<int> server_of_probe{0, 1, 2, 0, 1};
    for (int i = 0; i < 5; ++i) {
      clock.advance(t0 + at[i] - clock.now());
      CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
        return client.of<event::OutboundProbe>().size() == std::size_t(i + 1) && an.next_probe();
      }));
      const auto* probe = client.of<event::OutboundProbe>().back();
      EXPECT_EQ(probe->server, nodes[server_of_probe[i]]->id()) << i;
      CO_ASSERT_TRUE(probe->result.has_value());
      EXPECT_EQ(*probe->result, client.addr);
      EXPECT_EQ(an.confidence(), std::min(i, 3));
      EXPECT_EQ(*an.next_probe() - clock.now(), i < 3 ? 30s : 60s) << i;
    }
    auto changes = client.of<event::StatusChanged>();
    CO_ASSERT_TRUE(changes.size() == 1);
    EXPECT_EQ(event_text(*changes[0]),
              "StatusChanged { old: Unknown, new: Public(" + client.addr.to_string() + ") }");
    EXPECT_EQ(an.nat_status().kind, NatStatus::Kind::public_);

    // The server answered on the request's connection but proved reachability on a new
    // one that it opened itself, and closed afterwards.
    Node& first = *nodes[0];
    EXPECT_TRUE(dialed_back(client, first.id()));
    auto served = first.of<event::InboundProbe>();
    CO_ASSERT_TRUE(served.size() == 2);
    EXPECT_EQ(served[0]->client, client.id());
    EXPECT_EQ(served[0]->result, client.addr);
    CO_ASSERT_TRUE(
        co_await eventually(nodes, [&] { return client.swarm->connections_of(first.id()).size() == 1; }));
  });
}

TEST(Autonat, UndialableClientIsPrivateUntilItListens) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    StopAll stop{nodes};
    nodes.push_back(co_await make_node(ex, clock, loopback_config()));
    nodes.push_back(co_await make_node(ex, clock, loopback_config()));
    nodes.push_back(co_await make_node(ex, clock, loopback_config(), ""));
    Node& client = *nodes[2];
    for (int i = 0; i < 2; ++i) CO_ASSERT_TRUE(co_await connect(nodes, client, *nodes[i]));
    // The client believes in an address where nothing listens, as an observed address
    // behind a NAT would be.
    auto closed = closed_ports(ex, 1);
    auto port = closed.ports[0];
    auto believed = Multiaddr::ip_tcp("127.0.0.1", port);
    client.swarm->report_external_candidate(believed);

    clock.advance(10s);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return client.of<event::StatusChanged>().size() == 1; }));
    auto probe = client.of<event::OutboundProbe>()[0];
    CO_ASSERT_TRUE(!probe->result.has_value());
    EXPECT_EQ(probe->result.error().rfind("E_DIAL_ERROR", 0), 0u) << probe->result.error();
    EXPECT_EQ(event_text(*client.of<event::StatusChanged>()[0]),
              "StatusChanged { old: Unknown, new: Private }");
    EXPECT_EQ(nodes[0]->of<event::InboundProbe>().size(), 1u);
    EXPECT_FALSE(nodes[0]->of<event::InboundProbe>()[0]->result.has_value());

    // Listening makes it dialable; the next probe, at the retry interval, flips the status.
    CO_ASSERT_TRUE(client.swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return !client.swarm->listen_addresses().empty(); }));
    auto listening = client.swarm->listen_addresses()[0];
    clock.advance(30s);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return client.of<event::StatusChanged>().size() == 2; }));
    EXPECT_EQ(client.of<event::OutboundProbe>()[1]->server, nodes[1]->id());
    EXPECT_EQ(client.autonat->nat_status(), (NatStatus{NatStatus::Kind::public_, listening}));
    EXPECT_EQ(client.autonat->confidence(), 0);
  });
}

TEST(Autonat, GlobalRuleSkipsServersAndRefusesClients) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Config client_cfg;
    client_cfg.is_global = [](const boost::asio::ip::address& ip) { return ip.to_string() != "127.0.0.2"; };
    Config strict;  // the real rule: loopback clients are refused
    Nodes nodes;
    StopAll stop{nodes};
    nodes.push_back(co_await make_node(ex, clock, strict));
    nodes.push_back(co_await make_node(ex, clock, loopback_config(), "/ip4/127.0.0.2/tcp/0"));
    nodes.push_back(co_await make_node(ex, clock, client_cfg));
    Node &refusing = *nodes[0], &local = *nodes[1], &client = *nodes[2];
    CO_ASSERT_TRUE(co_await connect(nodes, client, local));
    CO_ASSERT_TRUE(co_await connect(nodes, client, refusing));

    clock.advance(10s);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return client.of<event::OutboundProbe>().size() == 1 && client.autonat->next_probe();
    }));
    auto probe = client.of<event::OutboundProbe>()[0];
    EXPECT_EQ(probe->server, refusing.id());
    CO_ASSERT_TRUE(!probe->result.has_value());
    EXPECT_EQ(probe->result.error(), "E_DIAL_REFUSED: client is not at a global address");
    auto served = refusing.of<event::InboundProbe>();
    CO_ASSERT_TRUE(served.size() == 1);
    EXPECT_FALSE(served[0]->result.has_value());
    EXPECT_FALSE(dialed_back(client, refusing.id()));
    EXPECT_EQ(client.autonat->nat_status().kind, NatStatus::Kind::unknown);

    // The refusing server is spent for 90 s and the other is not global: no probe at all.
    clock.advance(30s);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return client.autonat->next_probe() && *client.autonat->next_probe() == clock.now() + 30s;
    }));
    EXPECT_EQ(client.of<event::OutboundProbe>().size(), 1u);
    EXPECT_TRUE(local.of<event::InboundProbe>().empty());
  });
}

// A probe sent by hand on a connection, for the server's limits and malformed input.
Task<std::expected<DialResponse, std::string>> raw_probe(Swarm& client, const PeerId& server, Bytes message) {
  auto conns = client.connections_of(server);
  if (conns.empty()) co_return std::unexpected(std::string("not connected"));
  std::vector<std::string> protos{kProtocol};
  auto opened = co_await client.open_stream(conns[0], protos);
  if (!opened) co_return std::unexpected(opened.error().message);
  auto w = co_await io::write_all(*opened->stream, message);
  if (w) w = co_await opened->stream->close_write();
  if (!w) co_return std::unexpected(w.error().message);
  auto reply = co_await read_length_prefixed(*opened->stream, kMaxMessageSize);
  if (!reply) co_return std::unexpected(reply.error().message);
  auto m = decode(*reply);
  if (!m) co_return std::unexpected(m.error().text());
  co_return std::get<DialResponse>(*m);
}

Bytes framed(const Bytes& body) {
  Bytes out;
  proto::put_varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes dial_request(const Node& client, std::vector<Multiaddr> addrs) {
  return framed(encode(Message{DialRequest{client.id().to_bytes(), std::move(addrs)}}));
}

TEST(AutonatServerOverTcp, RateLimitsPerPeerAndOverall) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Config cfg = loopback_config();
    cfg.max_probes_per_second = 5;
    Nodes nodes;
    StopAll stop{nodes};
    nodes.push_back(co_await make_node(ex, clock, cfg));
    nodes.push_back(co_await make_node(ex, clock, std::nullopt));
    nodes.push_back(co_await make_node(ex, clock, std::nullopt));
    Node &server = *nodes[0], &a = *nodes[1], &b = *nodes[2];
    CO_ASSERT_TRUE(co_await connect(nodes, a, server));
    CO_ASSERT_TRUE(co_await connect(nodes, b, server));
    auto statuses = [&](Node& client, int count) -> Task<std::vector<ResponseStatus>> {
      std::vector<ResponseStatus> out;
      for (int i = 0; i < count; ++i) {
        Bytes wire = dial_request(client, {client.addr});
        auto r = co_await raw_probe(*client.swarm, server.id(), wire);
        out.push_back(r ? r->status : ResponseStatus::internal_error);
      }
      co_return out;
    };
    using enum ResponseStatus;
    // Three per peer in a second, five in all; time stands still meanwhile.
    auto from_a = co_await statuses(a, 4);
    EXPECT_EQ(from_a, (std::vector{ok, ok, ok, dial_refused}));
    auto from_b = co_await statuses(b, 3);
    EXPECT_EQ(from_b, (std::vector{ok, ok, dial_refused}));
    clock.advance(1s);
    auto later = co_await statuses(b, 1);
    EXPECT_EQ(later, (std::vector{ok}));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return server.of<event::InboundProbe>().size() == 8; }));
    EXPECT_EQ(event_text(*server.of<event::InboundProbe>()[3]),
              "InboundProbe(" + a.id().to_base58() + ", Err(E_DIAL_REFUSED: too many dial requests))");
  });
}

TEST(AutonatServerOverTcp, TriesAtMostSixteenAddresses) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Nodes nodes;
    StopAll stop{nodes};
    nodes.push_back(co_await make_node(ex, clock, loopback_config()));
    nodes.push_back(co_await make_node(ex, clock, std::nullopt));
    Node &server = *nodes[0], &client = *nodes[1];
    CO_ASSERT_TRUE(co_await connect(nodes, client, server));
    std::vector<Multiaddr> dead;
    auto closed = closed_ports(ex, 16);
    for (auto port : closed.ports) dead.push_back(Multiaddr::ip_tcp("127.0.0.1", port));

    // The real address as the seventeenth is never tried; as the sixteenth it is.
    auto beyond = dead;
    beyond.push_back(client.addr);
    Bytes first_try = dial_request(client, beyond);
    auto r = co_await raw_probe(*client.swarm, server.id(), first_try);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, ResponseStatus::dial_error);
    EXPECT_FALSE(r->addr);

    auto within = dead;
    within[15] = client.addr;
    within.push_back(dead[15]);
    Bytes second_try = dial_request(client, within);
    r = co_await raw_probe(*client.swarm, server.id(), second_try);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, ResponseStatus::ok);
    EXPECT_EQ(r->addr, client.addr);
  });
}

using Answer = std::optional<std::expected<DialResponse, std::string>>;

// Shared, so that a test that ends early leaves the probe something to write to.
Task<void> probe_into(std::shared_ptr<Swarm> client, PeerId server, Bytes wire, std::shared_ptr<Answer> out) {
  *out = co_await raw_probe(*client, server, wire);
}

TEST(AutonatServerOverTcp, DialBackEndsWithinItsTimeout) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Config cfg = loopback_config();
    cfg.dial_back_timeout = 5s;  // shorter than the swarm's 10 s for one attempt
    Nodes nodes;
    StopAll stop{nodes};
    nodes.push_back(co_await make_node(ex, clock, cfg));
    nodes.push_back(co_await make_node(ex, clock, std::nullopt));
    Node &server = *nodes[0], &client = *nodes[1];
    CO_ASSERT_TRUE(co_await connect(nodes, client, server));
    // An address that accepts TCP and then says nothing.
    asio::ip::tcp::acceptor mute(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket held(ex);
    mute.async_accept(held, [](boost::system::error_code) {});
    Bytes wire = dial_request(client, {Multiaddr::ip_tcp("127.0.0.1", mute.local_endpoint().port())});
    auto answer = std::make_shared<Answer>();
    asio::co_spawn(ex, probe_into(client.swarm, server.id(), wire, answer), asio::detached);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return held.is_open(); }));
    clock.advance(5s);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return answer->has_value(); }));
    CO_ASSERT_TRUE((*answer)->has_value());
    EXPECT_EQ((**answer)->status, ResponseStatus::dial_error);
    EXPECT_EQ((**answer)->status_text, "dial-back timed out");
    // The swarm gives up on the attempt later; nothing is left connected to the mute end.
    clock.advance(5s);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      for (const auto& e : server.swarm_events)
        if (std::holds_alternative<swarm_event::OutgoingConnectionError>(e)) return true;
      return false;
    }));
    EXPECT_EQ(server.swarm->connections_of(client.id()).size(), 1u);
  });
}

TEST(AutonatServerOverTcp, MalformedRequestsFailCleanly) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    Config cfg = loopback_config();
    cfg.max_probes_per_peer_per_second = 100;
    Nodes nodes;
    StopAll stop{nodes};
    nodes.push_back(co_await make_node(ex, clock, cfg));
    nodes.push_back(co_await make_node(ex, clock, std::nullopt));
    Node &server = *nodes[0], &client = *nodes[1];
    CO_ASSERT_TRUE(co_await connect(nodes, client, server));
    auto someone_else = Keypair::generate().peer_id();
    std::vector<std::pair<std::string, Bytes>> cases;
    cases.emplace_back("not protobuf", framed({0xff, 0xff, 0xff}));
    cases.emplace_back("a response",
                       framed(encode(Message{DialResponse{ResponseStatus::ok, std::nullopt, client.addr}})));
    cases.emplace_back("another peer's id",
                       framed(encode(Message{DialRequest{someone_else.to_bytes(), {client.addr}}})));
    for (const auto& [what, wire] : cases) {
      auto r = co_await raw_probe(*client.swarm, server.id(), wire);
      CO_ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, ResponseStatus::bad_request) << what;
    }
    // No address with the observed IP: refused without a dial.
    Bytes elsewhere = dial_request(client, {*Multiaddr::parse("/ip4/10.9.9.9/tcp/1")});
    auto r = co_await raw_probe(*client.swarm, server.id(), elsewhere);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, ResponseStatus::dial_refused);
    // A length beyond the limit, or a request cut short: the stream ends without an answer.
    Bytes huge;
    proto::put_varint(huge, 1 << 20);
    Bytes cut = dial_request(client, {client.addr});
    cut.resize(cut.size() - 3);
    std::vector<Bytes> broken{huge, cut};
    for (const Bytes& wire : broken) {
      auto answer = co_await raw_probe(*client.swarm, server.id(), wire);
      EXPECT_FALSE(answer.has_value());
    }
    // The server still serves.
    Bytes valid = dial_request(client, {client.addr});
    r = co_await raw_probe(*client.swarm, server.id(), valid);
    CO_ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, ResponseStatus::ok);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return server.of<event::InboundProbe>().size() == 7; }));
    EXPECT_TRUE(server.of<event::InboundProbe>()[6]->result.has_value());
  });
}

TEST(AutonatClient, BadAnswersChangeNothing) {
  ManualClock clock;
  run([&](asio::any_io_executor ex) -> Task<void> {
    auto garbage = framed({0x08, 0x01, 0x1a, 0x02, 0x08, 0x07});  // unknown status
    auto request = framed(encode(Message{DialRequest{{0x01}, {}}}));
    auto ok_without_addr =
        framed(encode(Message{DialResponse{ResponseStatus::ok, std::nullopt, std::nullopt}}));
    auto internal =
        framed(encode(Message{DialResponse{ResponseStatus::internal_error, "oops", std::nullopt}}));
    auto scripted = std::make_shared<ScriptedServer>(
        ex, std::deque<Bytes>{garbage, request, ok_without_addr, internal, Bytes{}});
    Config cfg = loopback_config();
    cfg.throttle_server_period = 1s;
    Nodes nodes;
    StopAll stop{nodes};
    nodes.push_back(co_await make_node(ex, clock, std::nullopt, "/ip4/127.0.0.1/tcp/0", scripted));
    nodes.push_back(co_await make_node(ex, clock, cfg));
    Node &server = *nodes[0], &client = *nodes[1];
    CO_ASSERT_TRUE(co_await connect(nodes, client, server));
    const std::vector<std::string> expected{"malformed response", "a dial request instead of a response",
                                            "OK without the dialed address", "E_INTERNAL_ERROR: oops",
                                            "probe timed out"};
    clock.advance(10s);
    for (std::size_t i = 0; i < 5; ++i) {
      if (i == 4) {
        // The silent server: nothing until the 30 s answer timeout. The clock moves only
        // once the request has arrived, so that no negotiation is still waiting on it.
        CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return scripted->requests_read() == 5; }));
        clock.advance(30s);
      }
      CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
        return client.of<event::OutboundProbe>().size() == i + 1 && client.autonat->next_probe();
      }));
      auto result = client.of<event::OutboundProbe>()[i]->result;
      CO_ASSERT_TRUE(!result.has_value());
      EXPECT_EQ(result.error().rfind(expected[i], 0), 0u) << "probe " << i << ": " << result.error();
      if (i < 4) clock.advance(30s);
    }
    EXPECT_TRUE(client.of<event::StatusChanged>().empty());
    EXPECT_EQ(client.autonat->nat_status().kind, NatStatus::Kind::unknown);
    EXPECT_EQ(client.autonat->confidence(), 0);
    EXPECT_TRUE(server.swarm->is_connected(client.id()));
  });
}

}  // namespace
}  // namespace qb::net::autonat_test
