// Circuit relay v2 and DCUtR against js-libp2p peers (node processes on 127.0.0.1) over TCP +
// Noise + Yamux with the standard protocol ids: js reserves on our relay and is reached
// through it by js and by us; we reserve on a js relay and are reached through it by js and
// by us; refusals and a relay that goes away end our side's attempts cleanly. js upgrades
// relayed connections only towards public addresses, so the DCUtR tests give lo public
// ones; every test runs in a fresh network namespace with only lo (scripts/netns-run).
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <functional>

#include "base/src/encoding.h"
#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/dcutr/behaviour.h"
#include "p2p/src/identify/behaviour.h"
#include "p2p/src/ping/behaviour.h"
#include "p2p/src/relay/client.h"
#include "p2p/src/relay/server.h"
#include "p2p/tests/js_peer.h"
#include "p2p/tests/listen_util.h"
#include "p2p/tests/test_util.h"

namespace qb::net::interop_relay_test {
namespace {

using namespace qb::p2p;
using qb::p2p::testing::JsPeer;
using qb::p2p::testing::run;

constexpr const char* kFolder = "interop-relay";
constexpr const char* kEcho = "/qb-test/echo/1.0.0";

// Serves the echo protocol: every byte back, then the end of its side.
class Echo final : public p2p::Behaviour {
 public:
  std::vector<std::string> inbound_protocols() const override { return {kEcho}; }
  void on_inbound_stream(const ConnectionInfo&, std::unique_ptr<io::ByteStream> s,
                         const std::string&) override {
    asio::co_spawn(swarm_->executor(), serve(std::move(s)), asio::detached);
  }

 private:
  static Task<void> serve(std::unique_ptr<io::ByteStream> s) {
    std::vector<std::uint8_t> buf(4096);
    while (true) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) break;
      if (!co_await io::write_all(*s, ByteSpan(buf.data(), *n))) co_return;
    }
    co_await s->close_write();
  }
};

struct Ours {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<relay::Client> client;
  std::shared_ptr<relay::Server> server;
  std::shared_ptr<dcutr::Behaviour> dcutr;
  Multiaddr addr;
  std::vector<dcutr::Event> dcutr_events;
  std::vector<relay::ClientEvent> client_events;
  std::vector<relay::ServerEvent> server_events;
  std::vector<SwarmEvent> swarm_events;

  PeerId id() const { return swarm->local_peer_id(); }
  std::string p2p_addr() const { return addr.to_string() + "/p2p/" + id().to_base58(); }
  void drain() {
    while (auto e = swarm->try_next_event()) swarm_events.push_back(std::move(*e));
    while (auto e = client->try_next_event()) client_events.push_back(std::move(*e));
    if (server)
      while (auto e = server->try_next_event()) server_events.push_back(std::move(*e));
    if (dcutr)
      while (auto e = dcutr->try_next_event()) dcutr_events.push_back(std::move(*e));
  }
  template <class E>
  const E* client_event() const {
    for (const auto& e : client_events)
      if (auto* x = std::get_if<E>(&e)) return x;
    return nullptr;
  }
  template <class E>
  const E* server_event() const {
    for (const auto& e : server_events)
      if (auto* x = std::get_if<E>(&e)) return x;
    return nullptr;
  }
  template <class E>
  const E* swarm_event(std::function<bool(const E&)> match = {}) const {
    for (const auto& e : swarm_events)
      if (auto* x = std::get_if<E>(&e); x && (!match || match(*x))) return x;
    return nullptr;
  }
  // The connection to `peer` that runs through a relay, once established.
  std::optional<ConnectionId> relayed_connection(const PeerId& peer) const {
    auto* c =
        swarm_event<swarm_event::ConnectionEstablished>([&](const swarm_event::ConnectionEstablished& c) {
          return c.peer == peer && c.endpoint.remote_address().contains(Protocol::p2p_circuit);
        });
    if (!c) return std::nullopt;
    return c->connection_id;
  }
};

struct Extras {
  std::string ip = "127.0.0.1";        // the address it listens on
  std::optional<dcutr::Config> dcutr;  // hole punching, when set
};

Task<std::unique_ptr<Ours>> our_node(asio::any_io_executor ex, std::optional<relay::ServerConfig> server,
                                     Clock* clock, Extras extras) {
  auto n = std::make_unique<Ours>();
  n->client = std::make_shared<relay::Client>(ex, relay::ClientConfig{});
  auto transport = std::make_shared<relay::ClientTransport>(n->client, TcpTransport::create(ex));
  SwarmConfig sc;
  sc.clock = clock;
  sc.idle_connection_timeout = 48h;  // a clock moved by hours must not close the relay's connection
  n->swarm = Swarm::create(ex, Keypair::generate(), transport, sc);
  n->swarm->add_behaviour(n->client);
  if (server) {
    n->server = std::make_shared<relay::Server>(ex, *server);
    n->swarm->add_behaviour(n->server);
  }
  n->swarm->add_behaviour(std::make_shared<identify::Behaviour>(ex, identify::Config{"/qb-interop/1.0.0"}));
  n->swarm->add_behaviour(std::make_shared<ping::Behaviour>(ex, ping::Config{}));
  n->swarm->add_behaviour(std::make_shared<Echo>());
  if (extras.dcutr) {
    n->dcutr = std::make_shared<dcutr::Behaviour>(ex, *extras.dcutr);
    n->swarm->add_behaviour(n->dcutr);
  }
  EXPECT_TRUE(n->swarm->listen_on(*Multiaddr::parse("/ip4/" + extras.ip + "/tcp/0")));
  n->addr = co_await qb::p2p::testing::next_listen_address(*n->swarm);
  co_return n;
}

// On 127.0.0.1 without hole punching. The settings are a named variable: g++ 12 mishandles
// temporaries inside co_await expressions.
Task<std::unique_ptr<Ours>> our_node(asio::any_io_executor ex, std::optional<relay::ServerConfig> server,
                                     Clock* clock = &Clock::real()) {
  Extras plain;
  co_return co_await our_node(ex, std::move(server), clock, plain);
}

using Nodes = std::vector<Ours*>;

// Polls `cond`, draining our nodes' events, until it holds; false after a generous bound.
Task<bool> eventually(const Nodes& nodes, std::function<bool()> cond, int rounds = 3000) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  for (int i = 0; i < rounds; ++i) {
    for (auto* n : nodes) n->drain();
    if (cond()) co_return true;
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return false;
}

// Sends `text` on a fresh echo stream of the connection and reads the reply to its end.
Task<std::string> echo_over(Swarm& swarm, ConnectionId conn, std::string text) {
  std::vector<std::string> protos{kEcho};
  auto opened = co_await swarm.open_stream(conn, protos);
  if (!opened) co_return "open failed: " + opened.error().message;
  auto& s = *opened->stream;
  Bytes data = to_bytes(text);
  if (!co_await io::write_all(s, data)) co_return "write failed";
  co_await s.close_write();
  std::string back;
  std::vector<std::uint8_t> buf(4096);
  while (true) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return "read failed: " + n.error().message;
    if (*n == 0) break;
    back.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  co_return back;
}

struct Js {
  std::unique_ptr<JsPeer> peer;
  std::string id;
  std::vector<std::string> addrs;
};

// Starts a js peer and waits until it is ready (with its reservations, when it listens on
// a circuit address).
Task<std::optional<Js>> start_js(asio::any_io_executor ex, std::vector<std::string> args) {
  Js js{std::make_unique<JsPeer>(ex, p2p::testing::JsPeerOptions::of(kFolder).with_args(args)), {}, {}};
  if (!js.peer->started()) co_return std::nullopt;
  auto ready = co_await js.peer->wait_for("ready");
  if (!ready) {
    for (const auto& j : js.peer->seen()) ADD_FAILURE() << "js peer said " << j.dump();
    co_return std::nullopt;
  }
  js.id = (*ready)["peer"].get<std::string>();
  js.addrs = (*ready)["addrs"].get<std::vector<std::string>>();
  co_return js;
}

// The js peer's echo through `addr`: the text it got back, or its error.
Task<std::string> js_echo(JsPeer& js, const std::string& addr, const std::string& text) {
  if (!js.command("echo " + addr + " " + text)) co_return "js peer gone";
  auto j = co_await js.wait_for("echo");
  if (!j) co_return "no answer";
  if (j->contains("error")) co_return "error: " + (*j)["error"].get<std::string>();
  co_return j->value("text", "");
}

void shutdown(const Nodes& nodes) {
  for (auto* n : nodes) n->swarm->shutdown();
}

class RelayInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!p2p::testing::interop_installed(kFolder))
      GTEST_SKIP() << "npm modules of tests/interop-relay missing";
    ::signal(SIGPIPE, SIG_IGN);  // a js peer that died must not end the test run
  }
};

TEST_F(RelayInterop, JsReservesOnOurRelayAndIsReachedByJsAndOurs) {
  run([](asio::any_io_executor ex) -> Task<void> {
    std::optional<relay::ServerConfig> serving = relay::ServerConfig{}, none;
    auto relay = co_await our_node(ex, serving);
    auto dialer = co_await our_node(ex, none);
    Nodes nodes{relay.get(), dialer.get()};
    std::vector<std::string> target_args{"--listen", relay->p2p_addr() + "/p2p-circuit"};
    auto target = co_await start_js(ex, target_args);
    CO_ASSERT_TRUE(target);
    const std::string circuit = relay->p2p_addr() + "/p2p-circuit/p2p/" + target->id;
    EXPECT_NE(std::find(target->addrs.begin(), target->addrs.end(), circuit), target->addrs.end())
        << "js announces " << nlohmann::json(target->addrs).dump();
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return relay->server_event<relay::server_event::ReservationReqAccepted>() != nullptr;
    }));
    EXPECT_EQ(relay->server_event<relay::server_event::ReservationReqAccepted>()->src_peer_id.to_base58(),
              target->id);

    // A second js peer reaches the target through our relay.
    std::vector<std::string> no_args;
    auto js_dialer = co_await start_js(ex, no_args);
    CO_ASSERT_TRUE(js_dialer);
    std::string js_text = "from-js-through-ours";
    auto js_back = co_await js_echo(*js_dialer->peer, circuit, js_text);
    EXPECT_EQ(js_back, js_text);
    CO_ASSERT_TRUE(co_await eventually(
        nodes, [&] { return relay->server_event<relay::server_event::CircuitReqAccepted>() != nullptr; }));
    // Far more than the muxers' windows, so our relay's copying must follow their flow control.
    CO_ASSERT_TRUE(js_dialer->peer->command("echo-bytes " + circuit + " 4194304"));
    auto bulk = co_await js_dialer->peer->wait_for("echo-bytes", 60s);
    CO_ASSERT_TRUE(bulk);
    EXPECT_EQ(bulk->value("bytes", 0), 4194304) << bulk->dump();
    EXPECT_TRUE(bulk->value("same", false)) << bulk->dump();

    // So does ours.
    auto target_id = *PeerId::parse(target->id);
    CO_ASSERT_TRUE(dialer->swarm->dial(DialOpts{target_id, {*Multiaddr::parse(circuit)}}));
    CO_ASSERT_TRUE(
        co_await eventually(nodes, [&] { return dialer->relayed_connection(target_id).has_value(); }));
    EXPECT_TRUE(dialer->client_event<relay::client_event::OutboundCircuitEstablished>());
    std::string our_text = "from-ours-through-ours";
    auto our_back = co_await echo_over(*dialer->swarm, *dialer->relayed_connection(target_id), our_text);
    EXPECT_EQ(our_back, our_text);
    shutdown(nodes);
  });
}

TEST_F(RelayInterop, OursReservesOnJsRelayAndIsReachedByJsAndOurs) {
  run([](asio::any_io_executor ex) -> Task<void> {
    std::vector<std::string> relay_args{"--listen", "/ip4/127.0.0.1/tcp/0", "--relay-server"};
    auto js_relay = co_await start_js(ex, relay_args);
    CO_ASSERT_TRUE(js_relay);
    std::optional<relay::ServerConfig> none;
    const std::string relay_addr = js_relay->addrs.at(0);
    auto target = co_await our_node(ex, none);
    auto dialer = co_await our_node(ex, none);
    Nodes nodes{target.get(), dialer.get()};
    CO_ASSERT_TRUE(target->swarm->listen_on(*Multiaddr::parse(relay_addr + "/p2p-circuit")));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return target->client_event<relay::client_event::ReservationReqAccepted>() ||
             target->client_event<relay::client_event::ReservationReqFailed>();
    }));
    if (auto* failed = target->client_event<relay::client_event::ReservationReqFailed>()) {
      ADD_FAILURE() << "reservation failed: " << failed->error;
      co_return;
    }
    const std::string circuit = relay_addr + "/p2p-circuit/p2p/" + target->id().to_base58();
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return target->swarm_event<swarm_event::NewListenAddr>(
          [&](const swarm_event::NewListenAddr& l) { return l.address.contains(Protocol::p2p_circuit); });
    }));

    // A js peer reaches our target through the js relay: the relay's stop request lands on
    // our client and our echo answers.
    std::vector<std::string> no_args;
    auto js_dialer = co_await start_js(ex, no_args);
    CO_ASSERT_TRUE(js_dialer);
    std::string js_text = "from-js-through-js";
    auto js_back = co_await js_echo(*js_dialer->peer, circuit, js_text);
    EXPECT_EQ(js_back, js_text);
    CO_ASSERT_TRUE(co_await eventually(
        nodes, [&] { return target->client_event<relay::client_event::InboundCircuitEstablished>(); }));
    auto* inbound = target->client_event<relay::client_event::InboundCircuitEstablished>();
    EXPECT_EQ(inbound->src_peer_id.to_base58(), js_dialer->id);
    // js relays with its default limits, and says so in the stop request.
    CO_ASSERT_TRUE(inbound->limit);
    EXPECT_GT(inbound->limit->duration.value_or(0), 0u);
    EXPECT_GT(inbound->limit->data.value_or(0), 0u);

    // Ours does too, and the target can speak first on the same circuit.
    CO_ASSERT_TRUE(dialer->swarm->dial(DialOpts{target->id(), {*Multiaddr::parse(circuit)}}));
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return dialer->relayed_connection(target->id()) && target->relayed_connection(dialer->id());
    }));
    std::string dialer_text = "dialer-speaks", target_text = "target-speaks";
    auto dialer_back =
        co_await echo_over(*dialer->swarm, *dialer->relayed_connection(target->id()), dialer_text);
    EXPECT_EQ(dialer_back, dialer_text);
    auto target_back =
        co_await echo_over(*target->swarm, *target->relayed_connection(dialer->id()), target_text);
    EXPECT_EQ(target_back, target_text);
    shutdown(nodes);
  });
}

// A js relay ends a circuit that carries more than its data limit: both our ends see the
// relayed connection close and the stream fail, and nothing else breaks.
TEST_F(RelayInterop, JsRelayDataLimitEndsOurCircuit) {
  run([](asio::any_io_executor ex) -> Task<void> {
    std::vector<std::string> relay_args{"--listen", "/ip4/127.0.0.1/tcp/0", "--relay-server"};
    auto js_relay = co_await start_js(ex, relay_args);
    CO_ASSERT_TRUE(js_relay);
    std::optional<relay::ServerConfig> none;
    auto target = co_await our_node(ex, none);
    auto dialer = co_await our_node(ex, none);
    Nodes nodes{target.get(), dialer.get()};
    const std::string relay_addr = js_relay->addrs.at(0);
    CO_ASSERT_TRUE(target->swarm->listen_on(*Multiaddr::parse(relay_addr + "/p2p-circuit")));
    CO_ASSERT_TRUE(co_await eventually(
        nodes, [&] { return target->client_event<relay::client_event::ReservationReqAccepted>(); }));
    const std::string circuit = relay_addr + "/p2p-circuit/p2p/" + target->id().to_base58();
    CO_ASSERT_TRUE(dialer->swarm->dial(DialOpts{target->id(), {*Multiaddr::parse(circuit)}}));
    CO_ASSERT_TRUE(
        co_await eventually(nodes, [&] { return dialer->relayed_connection(target->id()).has_value(); }));
    auto* out = dialer->client_event<relay::client_event::OutboundCircuitEstablished>();
    CO_ASSERT_TRUE(out && out->limit && out->limit->data);
    std::string big(static_cast<std::size_t>(*out->limit->data) * 4, 'x');
    auto back = co_await echo_over(*dialer->swarm, *dialer->relayed_connection(target->id()), big);
    EXPECT_NE(back, big);
    const auto conn = *dialer->relayed_connection(target->id());
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return dialer->swarm_event<swarm_event::ConnectionClosed>([&](const swarm_event::ConnectionClosed& c) {
        return c.connection_id == conn;
      }) && target->swarm_event<swarm_event::ConnectionClosed>([&](const swarm_event::ConnectionClosed& c) {
        return c.endpoint.remote_address().contains(Protocol::p2p_circuit);
      });
    }));
    // The reservation itself stays.
    EXPECT_FALSE(target->client_event<relay::client_event::ReservationReqFailed>());
    shutdown(nodes);
  });
}

// Our reservation on a js relay is renewed before it runs out, and the js relay keeps
// relaying to us on the renewed one.
TEST_F(RelayInterop, OurReservationOnJsRelayRenews) {
  // Our clock starts at the real time, so that the relay's expiry means the same to both.
  ManualClock clock(std::time(nullptr));
  run([&](asio::any_io_executor ex) -> Task<void> {
    std::vector<std::string> relay_args{"--listen", "/ip4/127.0.0.1/tcp/0", "--relay-server"};
    auto js_relay = co_await start_js(ex, relay_args);
    CO_ASSERT_TRUE(js_relay);
    std::optional<relay::ServerConfig> none;
    auto target = co_await our_node(ex, none, &clock);
    Nodes nodes{target.get()};
    const std::string relay_addr = js_relay->addrs.at(0);
    CO_ASSERT_TRUE(target->swarm->listen_on(*Multiaddr::parse(relay_addr + "/p2p-circuit")));
    auto accepted = [&] {
      std::vector<const relay::client_event::ReservationReqAccepted*> out;
      for (const auto& e : target->client_events)
        if (auto* a = std::get_if<relay::client_event::ReservationReqAccepted>(&e)) out.push_back(a);
      return out;
    };
    CO_ASSERT_TRUE(
        co_await eventually(nodes, [&] { return accepted().size() == 1 && clock.sleepers() > 0; }));
    EXPECT_FALSE(accepted()[0]->renewal);
    // js grants two hours; the renewal is due at three quarters of them. One step past
    // it and no further: the renewal's own timeout runs on this clock too, so a later
    // step while the exchange is in flight on a slow machine would end it.
    clock.advance(2h);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return accepted().size() >= 2; }));
    CO_ASSERT_TRUE(accepted().size() == 2);
    EXPECT_TRUE(accepted()[1]->renewal);
    EXPECT_FALSE(target->client_event<relay::client_event::ReservationReqFailed>());

    std::vector<std::string> no_args;
    auto js_dialer = co_await start_js(ex, no_args);
    CO_ASSERT_TRUE(js_dialer);
    std::string text = "after-renewal";
    auto back =
        co_await js_echo(*js_dialer->peer, relay_addr + "/p2p-circuit/p2p/" + target->id().to_base58(), text);
    EXPECT_EQ(back, text);
    shutdown(nodes);
  });
}

// Our reservation on a js peer that refuses it: one without the hop service, and a relay
// with no room left. The listener closes with the reason and nothing is announced.
TEST_F(RelayInterop, RefusedReservationClosesOurListener) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // part of the failure's text
  };
  const std::vector<Case> cases = {
      {{"--listen", "/ip4/127.0.0.1/tcp/0"}, "protocol"},
      {{"--listen", "/ip4/127.0.0.1/tcp/0", "--relay-server", "--max-reservations", "0"},
       "RESERVATION_REFUSED"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    run([&](asio::any_io_executor ex) -> Task<void> {
      auto js = co_await start_js(ex, c.args);
      CO_ASSERT_TRUE(js);
      std::optional<relay::ServerConfig> none;
      auto ours = co_await our_node(ex, none);
      Nodes nodes{ours.get()};
      auto listener = ours->swarm->listen_on(*Multiaddr::parse(js->addrs.at(0) + "/p2p-circuit"));
      CO_ASSERT_TRUE(listener);
      CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
        return ours->swarm_event<swarm_event::ListenerClosed>(
            [&](const swarm_event::ListenerClosed& l) { return l.listener_id == *listener; });
      }));
      auto* failed = ours->client_event<relay::client_event::ReservationReqFailed>();
      CO_ASSERT_TRUE(failed);
      EXPECT_EQ(failed->relay_peer_id.to_base58(), js->id);
      EXPECT_FALSE(failed->renewal);
      EXPECT_NE(failed->error.find(c.error), std::string::npos) << failed->error;
      EXPECT_FALSE(ours->client_event<relay::client_event::ReservationReqAccepted>());
      EXPECT_FALSE(ours->swarm_event<swarm_event::NewListenAddr>(
          [](const swarm_event::NewListenAddr& l) { return l.address.contains(Protocol::p2p_circuit); }));
      shutdown(nodes);
    });
  }
}

// A js relay that has no reservation for the target refuses our circuit; a js relay that
// goes away takes our reservation with it, and dialing through it afterwards fails.
TEST_F(RelayInterop, CircuitToUnreservedPeerAndRelayGoneFailCleanly) {
  run([](asio::any_io_executor ex) -> Task<void> {
    std::vector<std::string> relay_args{"--listen", "/ip4/127.0.0.1/tcp/0", "--relay-server"};
    auto js_relay = co_await start_js(ex, relay_args);
    CO_ASSERT_TRUE(js_relay);
    std::optional<relay::ServerConfig> none;
    const std::string relay_addr = js_relay->addrs.at(0);
    auto target = co_await our_node(ex, none);
    auto dialer = co_await our_node(ex, none);
    Nodes nodes{target.get(), dialer.get()};
    const std::string circuit = relay_addr + "/p2p-circuit/p2p/" + target->id().to_base58();

    // No reservation yet: the relay says so and the dial fails.
    auto first = dialer->swarm->dial(DialOpts{target->id(), {*Multiaddr::parse(circuit)}});
    CO_ASSERT_TRUE(first);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return dialer->swarm_event<swarm_event::OutgoingConnectionError>(
          [&](const swarm_event::OutgoingConnectionError& e) { return e.connection_id == *first; });
    }));
    auto* refused = dialer->client_event<relay::client_event::OutboundCircuitReqFailed>();
    CO_ASSERT_TRUE(refused);
    EXPECT_NE(refused->error.find("NO_RESERVATION"), std::string::npos) << refused->error;

    // With a reservation, then without the relay.
    auto listener = target->swarm->listen_on(*Multiaddr::parse(relay_addr + "/p2p-circuit"));
    CO_ASSERT_TRUE(listener);
    CO_ASSERT_TRUE(co_await eventually(
        nodes, [&] { return target->client_event<relay::client_event::ReservationReqAccepted>(); }));
    js_relay->peer.reset();  // the process is killed
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return target->swarm_event<swarm_event::ListenerClosed>(
          [&](const swarm_event::ListenerClosed& l) { return l.listener_id == *listener; });
    }));
    auto* lost = target->client_event<relay::client_event::ReservationReqFailed>();
    CO_ASSERT_TRUE(lost);
    EXPECT_NE(lost->error.find("closed"), std::string::npos) << lost->error;
    EXPECT_TRUE(target->swarm_event<swarm_event::ExpiredListenAddr>(
        [](const swarm_event::ExpiredListenAddr& l) { return l.address.contains(Protocol::p2p_circuit); }));

    // The dialer's own connection to the relay must be seen gone too, or the next dial
    // would try it and fail on the closing connection instead of failing to reach the relay.
    const auto relay_id = *PeerId::parse(js_relay->id);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return !dialer->swarm->is_connected(relay_id); }));
    dialer->client_events.clear();
    auto second = dialer->swarm->dial(DialOpts{target->id(), {*Multiaddr::parse(circuit)}});
    CO_ASSERT_TRUE(second);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return dialer->swarm_event<swarm_event::OutgoingConnectionError>(
          [&](const swarm_event::OutgoingConnectionError& e) { return e.connection_id == *second; });
    }));
    auto* unreachable = dialer->client_event<relay::client_event::OutboundCircuitReqFailed>();
    CO_ASSERT_TRUE(unreachable);
    EXPECT_NE(unreachable->error.find("could not reach the relay"), std::string::npos) << unreachable->error;
    shutdown(nodes);
  });
}

// Public as far as js can tell; in the test's namespace they are lo's.
constexpr const char* kRelayIp = "11.0.0.1";
constexpr const char* kOurIp = "11.0.0.2";
constexpr const char* kJsIp = "11.0.0.3";

class DcutrInterop : public RelayInterop {
 protected:
  void SetUp() override {
    RelayInterop::SetUp();
    if (IsSkipped()) return;
    for (const char* ip : {kRelayIp, kOurIp, kJsIp})
      ASSERT_EQ(std::system(("ip addr replace " + std::string(ip) + "/32 dev lo").c_str()), 0)
          << "needs a network namespace of its own (scripts/netns-run)";
  }
};

// Waits for js's line of `event` about `peer` whose address passes `addr_ok`.
Task<bool> js_reports(JsPeer& js, std::string event, std::string peer,
                      std::function<bool(const std::string&)> addr_ok) {
  for (const auto& j : js.seen())
    if (j.value("event", "") == event && j.value("peer", "") == peer && addr_ok(j.value("addr", "")))
      co_return true;
  while (true) {
    auto j = co_await js.wait_for(event);
    if (!j) co_return false;
    if (j->value("peer", "") == peer && addr_ok(j->value("addr", ""))) co_return true;
  }
}

bool is_circuit(const std::string& addr) { return addr.find("/p2p-circuit") != std::string::npos; }

// Our outcome of the upgrade with `peer`: its direct connection, or a failure text.
std::expected<ConnectionId, std::string> upgrade_outcome(Ours& n, const PeerId& peer) {
  for (const auto& e : n.dcutr_events)
    if (e.remote_peer_id == peer) {
      if (!e.result) return std::unexpected(dcutr::to_string(e));
      const auto* c = n.swarm->connection(*e.result);
      if (c && c->endpoint.remote_address().contains(Protocol::p2p_circuit))
        return std::unexpected("relayed: " + dcutr::to_string(e));
      return *e.result;
    }
  return std::unexpected(std::string("no outcome"));
}

// js reserves on our relay and we reach it there. js leads the upgrade and, seeing our
// public address, simply dials it; we count that connection as the upgrade.
TEST_F(DcutrInterop, JsLeadsByDialingOurPublicAddress) {
  run([](asio::any_io_executor ex) -> Task<void> {
    std::optional<relay::ServerConfig> serving = relay::ServerConfig{}, none;
    dcutr::Config punch;
    punch.relayed_close_grace = 1s;
    Extras at_relay{kRelayIp, {}}, at_ours{kOurIp, punch};
    auto relay = co_await our_node(ex, serving, &Clock::real(), at_relay);
    auto ours = co_await our_node(ex, none, &Clock::real(), at_ours);
    Nodes nodes{relay.get(), ours.get()};
    std::vector<std::string> args{"--dcutr", "--listen", "/ip4/" + std::string(kJsIp) + "/tcp/0", "--listen",
                                  relay->p2p_addr() + "/p2p-circuit"};
    auto js = co_await start_js(ex, args);
    CO_ASSERT_TRUE(js);
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return relay->server_event<relay::server_event::ReservationReqAccepted>() != nullptr;
    }));
    const auto js_id = *PeerId::parse(js->id);
    const auto circuit = *Multiaddr::parse(relay->p2p_addr() + "/p2p-circuit/p2p/" + js->id);
    CO_ASSERT_TRUE(ours->swarm->dial(DialOpts{js_id, {circuit}}));

    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return !ours->dcutr_events.empty(); }));
    auto direct = upgrade_outcome(*ours, js_id);
    EXPECT_TRUE(direct) << direct.error();
    CO_ASSERT_TRUE(direct);
    const std::string our_id = ours->id().to_base58();
    std::function<bool(const std::string&)> direct_addr = [](const std::string& a) { return !is_circuit(a); };
    bool js_direct = co_await js_reports(*js->peer, "connection", our_id, direct_addr);
    EXPECT_TRUE(js_direct);
    // js closes the relayed connection once its dial got through; the direct one carries on.
    CO_ASSERT_TRUE(co_await eventually(nodes, [&] {
      return !ours->relayed_connection(js_id) || !ours->swarm->connection(*ours->relayed_connection(js_id));
    }));
    auto echoed = co_await echo_over(*ours->swarm, *direct, "over-the-direct-one");
    EXPECT_EQ(echoed, "over-the-direct-one");
    shutdown(nodes);
  });
}

// We reserve on our relay and js reaches us there; we lead. Told that js's addresses are not
// public, we skip the plain dial and run the exchange: CONNECT both ways, SYNC, and js's dial
// to the address we announced becomes the direct connection on both sides.
TEST_F(DcutrInterop, WeLeadTheExchangeAndJsDialsTheAddressWeAnnounced) {
  run([](asio::any_io_executor ex) -> Task<void> {
    std::optional<relay::ServerConfig> serving = relay::ServerConfig{}, none;
    dcutr::Config punch;
    punch.relayed_close_grace = 1s;
    punch.is_global = [](const boost::asio::ip::address&) { return false; };
    Extras at_relay{kRelayIp, {}}, at_ours{kOurIp, punch};
    auto relay = co_await our_node(ex, serving, &Clock::real(), at_relay);
    auto ours = co_await our_node(ex, none, &Clock::real(), at_ours);
    Nodes nodes{relay.get(), ours.get()};
    CO_ASSERT_TRUE(ours->swarm->listen_on(*Multiaddr::parse(relay->p2p_addr() + "/p2p-circuit")));
    CO_ASSERT_TRUE(co_await eventually(
        nodes, [&] { return ours->client_event<relay::client_event::ReservationReqAccepted>() != nullptr; }));
    // A port of its own choosing, so that it can announce it (the namespace is fresh).
    const std::string js_addr = "/ip4/" + std::string(kJsIp) + "/tcp/4011";
    std::vector<std::string> args{"--dcutr", "--listen", js_addr, "--announce", js_addr};
    auto js = co_await start_js(ex, args);
    CO_ASSERT_TRUE(js);
    const auto js_id = *PeerId::parse(js->id);
    const std::string circuit = relay->p2p_addr() + "/p2p-circuit/p2p/" + ours->id().to_base58();
    auto relayed_echo = co_await js_echo(*js->peer, circuit, "through-the-relay");
    EXPECT_EQ(relayed_echo, "through-the-relay");

    CO_ASSERT_TRUE(co_await eventually(nodes, [&] { return !ours->dcutr_events.empty(); }));
    auto direct = upgrade_outcome(*ours, js_id);
    EXPECT_TRUE(direct) << direct.error();
    CO_ASSERT_TRUE(direct);
    const auto* c = ours->swarm->connection(*direct);
    CO_ASSERT_TRUE(c);
    EXPECT_FALSE(c->endpoint.dialer) << "js's dial, not ours, is the one that can land here";
    const std::string our_id = ours->id().to_base58();
    std::function<bool(const std::string&)> direct_addr = [](const std::string& a) { return !is_circuit(a); };
    bool js_direct = co_await js_reports(*js->peer, "connection", our_id, direct_addr);
    EXPECT_TRUE(js_direct);
    std::function<bool(const std::string&)> relayed_addr = is_circuit;
    bool js_closed_relayed = co_await js_reports(*js->peer, "closed", our_id, relayed_addr);
    EXPECT_TRUE(js_closed_relayed);
    auto echoed = co_await echo_over(*ours->swarm, *direct, "over-the-direct-one");
    EXPECT_EQ(echoed, "over-the-direct-one");
    shutdown(nodes);
  });
}

}  // namespace
}  // namespace qb::net::interop_relay_test
