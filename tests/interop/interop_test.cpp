// Our stack against real js-libp2p peers (node processes on 127.0.0.1), every case in both
// directions: we dial js, and js dials us.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <iostream>
#include <nlohmann/json.hpp>

#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/identify/behaviour.h"
#include "p2p/src/ping/behaviour.h"
#include "p2p/src/request_response/behaviour.h"
#include "p2p/tests/bytes_codec.h"
#include "p2p/tests/js_peer.h"
#include "p2p/tests/listen_util.h"
#include "p2p/tests/test_util.h"

namespace qb::net::interop_test {
namespace {

using namespace qb::p2p;
using namespace boost::asio::experimental::awaitable_operators;
using qb::p2p::testing::JsPeer;
using qb::p2p::testing::JsPeerOptions;
using qb::p2p::testing::run;

// Text of a private-network key file: a header line, the encoding and 64 hex digits for 32 bytes.
// The same string goes to parse_key_file on our side and into QB_PSK_FILE for js, so both ends
// start from identical input.
const std::string kPskFile =
    "/key/swarm/psk/1.0.0/\n/base16/\n0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526272829\n";
// Differs from kPskFile only in the last byte, 2a instead of 29. It has the same valid form, so a
// failed handshake comes from the mismatch and not from a malformed file.
const std::string kOtherPskFile =
    "/key/swarm/psk/1.0.0/\n/base16/\n0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324252627282a\n";

// Who opens the connection. In InteropStreams the side that dials is also the one that sends the
// requests.
enum class Dir { we_dial, js_dials };
// The result ends up in gtest test names, which take only letters, digits and underscores, so no
// spaces or dashes here.
std::string dir_name(Dir d) { return d == Dir::we_dial ? "WeDial" : "JsDials"; }
void PrintTo(Dir d, std::ostream* os) { *os << dir_name(d); }

// A running js peer of tests/interop and where it listens.
struct Js {
  // Owning pointer, so a Js can only be moved; start_js hands it over to the test that way.
  std::unique_ptr<JsPeer> peer;
  PeerId id;
  Multiaddr addr;  // with /p2p
};

// Starts a js process and takes its first event, which must carry "peer" and "addrs". Anything
// else is recorded as a test failure together with its text, so callers only have to stop on
// nullopt. Without a `psk_file` QB_PSK_FILE is not passed at all, which is how the plain cases are
// made.
Task<std::optional<Js>> start_js(asio::any_io_executor ex, std::optional<std::string> psk_file) {
  auto opts = JsPeerOptions::of("interop");
  if (psk_file) opts = std::move(opts).with_env("QB_PSK_FILE=" + *psk_file);
  Js js{std::make_unique<JsPeer>(ex, std::move(opts)), {}, {}};
  auto hello = co_await js.peer->next();
  if (!hello.contains("peer")) {
    ADD_FAILURE() << "js peer did not start: " << hello.dump();
    co_return std::nullopt;
  }
  js.id = *PeerId::parse(hello["peer"].get<std::string>());
  js.addr = *Multiaddr::parse(hello["addrs"][0].get<std::string>());
  co_return js;
}

// Raw bytes each way, ended by the half-close: the js echo protocol.
using EchoCodec = qb::p2p::testing::BytesCodec<>;
using Echo = request_response::Behaviour<EchoCodec>;

// The test keeps its own pointer to each behaviour because it reads their events separately:
// connection events come from `swarm`, the others from `echo`, `id` and `ping`.
struct Ours {
  std::shared_ptr<Echo> echo;
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Behaviour> id;
  std::shared_ptr<ping::Behaviour> ping;
  Multiaddr addr;
  std::string p2p_addr() const { return addr.to_string() + "/p2p/" + swarm->local_peer_id().to_base58(); }
};

// Builds a listening node. The key must be in `cfg` before Swarm::create takes it, and the
// behaviours are added before listen_on so that the first inbound connection already meets all
// three.
Task<Ours> our_node(asio::any_io_executor ex, std::optional<std::string> psk_file) {
  SwarmConfig cfg;
  // Well below the 30 s that connect() waits, which leaves time for a stalled handshake to show up
  // as an error event.
  cfg.upgrade_timeout = 5s;
  if (psk_file) cfg.upgrade.psk = *PreSharedKey::parse_key_file(*psk_file);
  Ours n;
  n.swarm = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), cfg);
  // IdentifyAndPing expects js to report exactly these two strings, so change them together.
  n.id = std::make_shared<identify::Behaviour>(ex, identify::Config{"/qb-interop/1.0.0", "qb-interop/1"});
  n.ping = std::make_shared<ping::Behaviour>(ex, ping::Config{});
  n.swarm->add_behaviour(n.id);
  n.swarm->add_behaviour(n.ping);
  n.echo = std::make_shared<Echo>(ex, EchoCodec{},
                                  request_response::Config{{"/qb-test/echo/1.0.0"}, true, true, 60s, 1000});
  n.swarm->add_behaviour(n.echo);
  // Port 0 lets the system pick a free port, so two nodes in one test don't collide. The real port
  // is known only from the listen address awaited next.
  n.swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
  n.addr = co_await qb::p2p::testing::next_listen_address(*n.swarm);
  co_return n;
}

// Shuts our swarms down however a test body ends, so that run() returns.
struct ShutdownAll {
  // Plain pointers: declare the guard after the nodes it names, so that it is destroyed before
  // them, also on an early co_return.
  std::vector<Ours*> nodes;
  ~ShutdownAll() {
    for (auto* n : nodes)
      if (n->swarm) n->swarm->shutdown();
  }
};

std::optional<std::string> key_of(bool with_psk) {
  return with_psk ? std::optional<std::string>(kPskFile) : std::nullopt;
}

// Opens the connection between us and js in direction `d`; false if it fails or takes
// more than 30 s.
Task<bool> connect(Ours& ours, Js& js, Dir d) {
  // Whoever dials, the outcome is read from our swarm's events below. Inside the first branch the
  // inner `d` is the dial result and hides the direction.
  if (d == Dir::we_dial) {
    // An error here means the dial was refused at once. Success only means that the attempt has
    // begun, and the loop has to wait for its end.
    auto d = ours.swarm->dial(DialOpts{js.id, {js.addr}});
    if (!d) {
      std::cerr << "dial refused: " << d.error().text() << "\n";
      co_return false;
    }
  } else {
    js.peer->command("dial " + ours.p2p_addr());
  }
  while (true) {
    // The limit applies to one wait; an event that decides nothing, such as a connection to
    // another peer, starts it anew.
    auto e = co_await with_timeout(Clock::real(), 30s, ours.swarm->next_event());
    if (!e) {
      std::cerr << "no connection within 30 s\n";
      co_return false;
    }
    // Compares the peer because our swarm may be dialing another node as well, as in
    // PeerVanishingMidStream. That node's event is consumed here and not seen again by the caller.
    if (auto* c = std::get_if<swarm_event::ConnectionEstablished>(&*e); c && c->peer == js.id) co_return true;
    if (auto* o = std::get_if<swarm_event::OutgoingConnectionError>(&*e)) {
      std::cerr << "dial failed: " << o->error.text() << "\n";
      co_return false;
    }
    // The expected way out when js dials us with the wrong key.
    if (auto* i = std::get_if<swarm_event::IncomingConnectionError>(&*e)) {
      std::cerr << "incoming connection failed: " << i->error.text() << "\n";
      co_return false;
    }
  }
}

// Answers every echo request with its own bytes until cancelled, or with `until_failure`
// until an inbound request fails; failed requests are kept in `failures`.
Task<void> serve_echo(Echo& echo, std::vector<request_response::InboundFailure>& failures,
                      bool until_failure = false) {
  // Has no end of its own unless `until_failure` is set, so run it beside another awaitable with
  // || or under a timeout.
  while (true) {
    auto e = co_await echo.next_event();
    if (auto* r = std::get_if<Echo::E::Request_>(&e))
      echo.send_response(std::move(r->channel), std::move(r->request));
    if (auto* f = std::get_if<Echo::E::InboundFailure_>(&e)) {
      // Stored before the return, so a caller waiting with `until_failure` finds at least one
      // entry.
      failures.push_back(f->error);
      if (until_failure) co_return;
    }
  }
}

// A js command run while we serve echo requests; the js line of event `name` that ends it.
Task<nlohmann::json> js_while_serving(Ours& ours, Js& js, std::string command, std::string name) {
  // Declared here because serve_echo holds a reference to it for as long as it runs.
  std::vector<request_response::InboundFailure> failures;
  js.peer->command(command);
  // The || ends with the first side to succeed and cancels the other. serve_echo doesn't return in
  // this mode, so the result is the js event at index 0.
  auto r = co_await (js.peer->next_event(name) || serve_echo(*ours.echo, failures));
  // A failed inbound request fails the test even if js reports success.
  for (auto& f : failures) ADD_FAILURE() << "inbound failure: " << f.kind_name();
  co_return std::get<0>(std::move(r));
}

// Byte i is (7i + seed) mod 256, so shifted or swapped data shows up in a comparison. With seed 1
// it starts 1, 8, 15, and byte 37 is 260 mod 256 = 4.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return b;
}

// One `psk` flag for both ends: they share kPskFile or have no key at all.
struct Connecting {
  bool psk;
  Dir dir;
};
void PrintTo(const Connecting& c, std::ostream* os) {
  *os << (c.psk ? "psk, " : "plain, ") << dir_name(c.dir);
}
class Interop : public ::testing::TestWithParam<Connecting> {};

TEST_P(Interop, IdentifyAndPing) {
  auto param = GetParam();
  run([param](asio::any_io_executor ex) -> Task<void> {
    // js starts first: if that fails, no swarm of ours exists yet that would need shutting down.
    auto js = co_await start_js(ex, key_of(param.psk));
    CO_ASSERT_TRUE(js);
    auto ours = co_await our_node(ex, key_of(param.psk));
    ShutdownAll guard{{&ours}};
    CO_ASSERT_TRUE(co_await connect(ours, *js, param.dir));
    // Each side identifies the other, with the agent and protocol version it set.
    std::optional<identify::Info> got;
    // Other identify events are skipped until the info arrives. An error event ends the test with
    // its text instead of waiting out the timeout.
    while (!got) {
      auto e = co_await with_timeout(Clock::real(), 30s, ours.id->next_event());
      CO_ASSERT_TRUE(e);
      if (auto* r = std::get_if<identify::event::Received>(&*e)) got = r->info;
      if (auto* er = std::get_if<identify::event::Error>(&*e)) {
        ADD_FAILURE() << er->error;
        co_return;
      }
    }
    EXPECT_EQ(got->agent_version, "js-interop/1.0");
    auto jid = co_await js->peer->next_event("identify");
    // value() with a default turns a missing field into a failed comparison, with the whole event
    // printed, instead of an exception.
    EXPECT_EQ(jid.value("agent", ""), "qb-interop/1") << jid.dump();
    EXPECT_EQ(jid.value("protocolVersion", ""), "/qb-interop/1.0.0");
    // Each side pings the other.
    auto p = co_await with_timeout(Clock::real(), 30s, ours.ping->next_event());
    // Two separate checks: `p` says that an event came in time, `p->result` that the ping itself
    // succeeded.
    CO_ASSERT_TRUE(p);
    EXPECT_TRUE(p->result) << p->result.error();
    js->peer->command("ping " + ours.p2p_addr());
    auto pinged = co_await js->peer->next_event("pinged");
    // Waiting for one name can also yield an "error" event when the command failed, so the name is
    // checked again.
    EXPECT_EQ(pinged.value("event", ""), "pinged") << pinged.dump();
  });
}

INSTANTIATE_TEST_SUITE_P(KeysAndDirections, Interop,
                         ::testing::Values(Connecting{false, Dir::we_dial}, Connecting{false, Dir::js_dials},
                                           Connecting{true, Dir::we_dial}, Connecting{true, Dir::js_dials}),
                         [](const auto& i) {
                           // Gives PlainWeDial, PlainJsDials, PskWeDial and PskJsDials; the names
                           // must stay unique within the suite.
                           return std::string(i.param.psk ? "Psk" : "Plain") + dir_name(i.param.dir);
                         });

// One pair of keys that must not connect. nullopt means that this side runs without a key.
struct KeyMismatch {
  const char* name;
  Dir dir;
  std::optional<std::string> ours, js;
};
void PrintTo(const KeyMismatch& k, std::ostream* os) { *os << k.name; }
class InteropPnet : public ::testing::TestWithParam<KeyMismatch> {};

// A wrong or missing key on either side fails the handshake: no connection, an error on our
// side, and our listener still takes a peer with the right key afterwards.
TEST_P(InteropPnet, WrongKeyFailsCleanly) {
  auto param = GetParam();
  run([param](asio::any_io_executor ex) -> Task<void> {
    auto js = co_await start_js(ex, param.js);
    CO_ASSERT_TRUE(js);
    auto ours = co_await our_node(ex, param.ours);
    ShutdownAll guard{{&ours}};
    // false covers both a reported error and the 30 s limit.
    EXPECT_FALSE(co_await connect(ours, *js, param.dir));
    EXPECT_FALSE(ours.swarm->is_connected(js->id));
    // Only here was js given a command, so only here does it have a dial result to report.
    if (param.dir == Dir::js_dials) {
      auto dialed = co_await js->peer->next_event("dialed");
      EXPECT_EQ(dialed.value("event", ""), "error") << dialed.dump();
    }
    // A fresh js process with the same key setting as ours. Nothing has connected it to us, so its
    // ping must first get through our listener, which shows that the failed handshake did not stop
    // it.
    auto good = co_await start_js(ex, param.ours);
    CO_ASSERT_TRUE(good);
    good->peer->command("ping " + ours.p2p_addr());
    auto pinged = co_await good->peer->next_event("pinged");
    EXPECT_EQ(pinged.value("event", ""), "pinged") << pinged.dump();
  });
}

INSTANTIATE_TEST_SUITE_P(
    BothDirections, InteropPnet,
    ::testing::Values(KeyMismatch{"WeHaveNoneJsHasOne", Dir::we_dial, std::nullopt, kPskFile},
                      KeyMismatch{"WeHaveOneJsHasNone", Dir::we_dial, kPskFile, std::nullopt},
                      KeyMismatch{"DifferentKeysWeDial", Dir::we_dial, kPskFile, kOtherPskFile},
                      KeyMismatch{"JsHasNoneWeHaveOne", Dir::js_dials, kPskFile, std::nullopt},
                      KeyMismatch{"JsHasOneWeHaveNone", Dir::js_dials, std::nullopt, kPskFile},
                      KeyMismatch{"DifferentKeysJsDials", Dir::js_dials, kPskFile, kOtherPskFile}),
    [](const auto& i) { return std::string(i.param.name); });

class InteropStreams : public ::testing::TestWithParam<Dir> {};

// One request of several MiB, then 64 at once on the same connection, answered by the
// side that was dialed.
TEST_P(InteropStreams, LargeAndManyRequests) {
  auto dir = GetParam();
  run([dir](asio::any_io_executor ex) -> Task<void> {
    auto js = co_await start_js(ex, kPskFile);
    CO_ASSERT_TRUE(js);
    auto ours = co_await our_node(ex, kPskFile);
    ShutdownAll guard{{&ours}};
    CO_ASSERT_TRUE(co_await connect(ours, *js, dir));
    // 4194309 bytes: the extra 5 keep the size off a round power of two, so the last piece of the
    // transfer is a partial one.
    const std::size_t big = 4 * 1024 * 1024 + 5;
    if (dir == Dir::js_dials) {
      auto echoed = co_await js_while_serving(
          ours, *js, "echo " + ours.p2p_addr() + " " + std::to_string(big), "echoed");
      EXPECT_TRUE(echoed.value("ok", false)) << echoed.dump();
      auto many = co_await js_while_serving(ours, *js, "many " + ours.p2p_addr() + " 64 1000", "many");
      EXPECT_TRUE(many.value("ok", false)) << many.dump();
      EXPECT_EQ(many.value("count", 0), 64);
      // All 64 requests must have shared one connection.
      EXPECT_EQ(many.value("connections", 0), 1);
    } else {
      Bytes b = pattern(big, 1);
      ours.echo->send_request(js->id, b);
      // Nothing else is in flight, so the first echo event has to belong to this request. The
      // failure text is recorded before the assertion on `r` ends the test.
      auto e = co_await ours.echo->next_event();
      auto* r = std::get_if<Echo::E::Response_>(&e);
      if (auto* f = std::get_if<Echo::E::OutboundFailure_>(&e)) ADD_FAILURE() << f->error.kind_name();
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(r->response, b);
      std::map<request_response::RequestId, Bytes> sent;
      for (int i = 0; i < 64; ++i) {
        // Sizes run from 1000 to 7300 bytes and each request has its own seed, so an answer
        // delivered to the wrong request compares unequal.
        Bytes m = pattern(1000 + i * 100, static_cast<std::uint8_t>(i));
        // No co_await in this loop: all 64 requests are handed over before the test reads any
        // answer.
        sent[ours.echo->send_request(js->id, m)] = m;
      }
      for (int i = 0; i < 64; ++i) {
        auto ev = co_await ours.echo->next_event();
        auto* resp = std::get_if<Echo::E::Response_>(&ev);
        CO_ASSERT_TRUE(resp);
        // Answers may come in any order and are matched by id. An unknown id would insert an empty
        // entry and fail the comparison.
        EXPECT_EQ(resp->response, sent[resp->request_id]);
      }
    }
    EXPECT_EQ(ours.swarm->connections_of(js->id).size(), 1u);
  });
}

// js dies in the middle of a request; only that request fails, our other connection stays.
TEST_P(InteropStreams, PeerVanishingMidStream) {
  auto dir = GetParam();
  run([dir](asio::any_io_executor ex) -> Task<void> {
    // Started by hand because start_js has no way to pass this setting. No key is used on any side
    // in this test.
    auto opts = JsPeerOptions::of("interop").with_env("QB_STALL=1");
    Js js{std::make_unique<JsPeer>(ex, std::move(opts)), {}, {}};
    auto hello = co_await js.peer->next();
    CO_ASSERT_TRUE(hello.contains("peer"));
    js.id = *PeerId::parse(hello["peer"].get<std::string>());
    js.addr = *Multiaddr::parse(hello["addrs"][0].get<std::string>());
    auto ours = co_await our_node(ex, std::nullopt);
    auto other = co_await our_node(ex, std::nullopt);
    ShutdownAll guard{{&ours, &other}};
    // Only begins the dial. It may complete while connect() below is reading events, which is why
    // the later loop asks is_connected before it waits for another event.
    CO_ASSERT_TRUE(ours.swarm->dial(DialOpts{other.swarm->local_peer_id(), {other.addr}}));
    CO_ASSERT_TRUE(co_await connect(ours, js, dir));
    while (!ours.swarm->is_connected(other.swarm->local_peer_id())) {
      auto se = co_await with_timeout(Clock::real(), 30s, ours.swarm->next_event());
      CO_ASSERT_TRUE(se && !std::holds_alternative<swarm_event::OutgoingConnectionError>(*se));
    }
    if (dir == Dir::we_dial) {
      ours.echo->send_request(js.id, pattern(2 * 1024 * 1024, 3));
      // Waits until js reports the stall, so that the kill hits a request already under way and
      // not one still being opened.
      auto stalled = co_await js.peer->next_event("stalled");
      CO_ASSERT_TRUE(stalled.value("event", "") == "stalled");
      js.peer->kill_now();
      auto e = co_await with_timeout(Clock::real(), 60s, ours.echo->next_event());
      CO_ASSERT_TRUE(e);
      auto* f = std::get_if<Echo::E::OutboundFailure_>(&*e);
      CO_ASSERT_TRUE(f);
      // Either kind is right: it depends on whether the closed connection or the failed stream is
      // noticed first.
      EXPECT_TRUE(f->error.kind == request_response::OutboundFailure::Kind::connection_closed ||
                  f->error.kind == request_response::OutboundFailure::Kind::io)
          << f->error.kind_name();
    } else {
      // Shared by both serve_echo calls below, so the final count of one also covers failures seen
      // before the kill.
      std::vector<request_response::InboundFailure> failures;
      js.peer->command("stall " + ours.p2p_addr() + " " + std::to_string(2 * 1024 * 1024));
      // Serves while js sends its part of the request; "sent-partial" cancels the serving and the
      // kill follows.
      auto sent = co_await (js.peer->next_event("sent-partial") || serve_echo(*ours.echo, failures));
      CO_ASSERT_TRUE(std::get<0>(sent).value("event", "") == "sent-partial");
      js.peer->kill_now();
      // Serves again, now until a failure arrives. An empty result would mean that 60 s passed
      // without our side noticing the dead peer.
      CO_ASSERT_TRUE(co_await with_timeout(Clock::real(), 60s, serve_echo(*ours.echo, failures, true)));
      CO_ASSERT_TRUE(failures.size() == 1u);
      EXPECT_TRUE(failures[0].kind == request_response::InboundFailure::Kind::connection_closed ||
                  failures[0].kind == request_response::InboundFailure::Kind::io)
          << failures[0].kind_name();
    }
    // The other connection is untouched.
    EXPECT_TRUE(ours.swarm->is_connected(other.swarm->local_peer_id()));
  });
}

INSTANTIATE_TEST_SUITE_P(BothDirections, InteropStreams, ::testing::Values(Dir::we_dial, Dir::js_dials),
                         [](const auto& i) { return dir_name(i.param); });

}  // namespace
}  // namespace qb::net::interop_test
