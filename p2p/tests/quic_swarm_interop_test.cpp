// Our swarm over QUIC against js-libp2p's QUIC transport, both directions: the connection
// carries identify (both ways), ping and a request-response exchange of several MiB, spoken
// by our own behaviours.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/src/identify/behaviour.h"
#include "p2p/src/ping/behaviour.h"
#include "p2p/src/quic/swarm_transport.h"
#include "p2p/src/request_response/behaviour.h"
#include "p2p/tests/bytes_codec.h"
#include "p2p/tests/js_peer.h"
#include "p2p/tests/listen_util.h"
#include "p2p/tests/test_util.h"

namespace qb::p2p::quic_swarm_interop_test {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::JsPeer;
using testing::run;
namespace se = swarm_event;

// The js peer reports the agent string it heard in identify, and js_identified_us compares it with
// this one, so a match shows that our own identify message arrived.
constexpr std::string_view kAgent = "qb-quic-swarm-interop/1";
// 5 * 1,048,576 + 7 = 5,242,887 bytes: far more than one packet holds, and an odd length, so the
// body does not end on a block boundary.
constexpr std::size_t kEchoBytes = 5 * 1024 * 1024 + 7;

// The js peer's echo protocol as request-response: raw bytes each way, ended by the half-close.
using EchoCodec = qb::p2p::testing::BytesCodec<>;
using Echo = request_response::Behaviour<EchoCodec>;

// One node under test. The swarm drives the behaviours, while these shared pointers let a test
// read each behaviour's events directly.
struct Ours {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Behaviour> id;
  std::shared_ptr<ping::Behaviour> ping;
  std::shared_ptr<Echo> echo;
};

Ours our_node(asio::any_io_executor ex) {
  Ours n;
  auto key = Keypair::generate();
  // The swarm and its transport must get the same key: the QUIC handshake proves the transport's
  // identity, and remote peers compare it with the peer id the swarm goes by.
  n.swarm = Swarm::create(ex, key, QuicSwarmTransport::create(ex, key).value(), SwarmConfig{});
  n.id = std::make_shared<identify::Behaviour>(ex, identify::Config{"ipfs/0.1.0", std::string(kAgent)});
  n.ping = std::make_shared<ping::Behaviour>(ex, ping::Config{});
  n.echo = std::make_shared<Echo>(ex, EchoCodec{},
                                  request_response::Config{{"/qb-test/echo/1.0.0"}, true, true, 60s, 100});
  n.swarm->add_behaviour(n.id);
  n.swarm->add_behaviour(n.ping);
  n.swarm->add_behaviour(n.echo);
  return n;
}

// The shifted term makes neighbouring 4096-byte blocks differ, so lost or swapped blocks show up:
// byte 0 is 0, while byte 4096 is (28672 + 1) mod 256 = 1. Without it the bytes would repeat every
// 256.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  return b;
}

// What our identify heard from `peer`.
Task<std::optional<identify::Info>> identified(Ours& n, PeerId peer) {
  // Drops events of other kinds and reports from other peers. An identify error ends the wait
  // whichever peer it concerns.
  auto pick = [&]() -> Task<std::optional<identify::Info>> {
    while (true) {
      auto e = co_await n.id->next_event();
      if (auto* r = std::get_if<identify::event::Received>(&e); r && r->peer == peer) co_return r->info;
      if (auto* er = std::get_if<identify::event::Error>(&e)) {
        ADD_FAILURE() << er->error;
        co_return std::nullopt;
      }
    }
  };
  auto r = co_await with_timeout(Clock::real(), 30s, pick());
  // A timeout and an identify error both come out as an empty result. Only the error has recorded
  // a failure by then, so callers must assert on the result.
  co_return r ? *r : std::nullopt;
}

// Looks only at events already read from the js process and does not wait, so call it after
// waiting for the identify event or for the process to exit.
bool js_identified_us(const JsPeer& js, const Ours& n) {
  for (const auto& e : js.seen())
    if (e.value("event", "") == "identify" && e.value("agent", "") == kAgent &&
        e.value("peer", "") == n.swarm->local_peer_id().to_base58())
      return true;
  return false;
}

class QuicSwarmInterop : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a machine without the js packages
  // reports a failure and not a skipped test.
  void SetUp() override {
    if (!testing::interop_installed())
      GTEST_FAIL() << "run scripts/setup: tests/interop-quic has no node_modules";
  }
};

TEST_F(QuicSwarmInterop, OurSwarmDialsJsLibp2p) {
  run([](asio::any_io_executor ex) -> Task<void> {
    JsPeer js(ex, {"listen"});
    CO_ASSERT_TRUE(js.started());
    // The js peer's id and address are known only from this event, so the dial has to wait for it.
    auto listening = co_await js.wait_for("listening");
    CO_ASSERT_TRUE(listening);
    auto js_id = PeerId::parse((*listening)["peer"].get<std::string>()).value();
    auto js_addr = Multiaddr::parse((*listening)["addrs"][0].get<std::string>()).value();

    auto ours = our_node(ex);
    CO_ASSERT_TRUE(ours.swarm->dial(DialOpts{js_id, {js_addr}}));
    auto info = co_await identified(ours, js_id);
    CO_ASSERT_TRUE(info);
    EXPECT_TRUE(info->agent_version.starts_with("js-libp2p/")) << info->agent_version;
    // Ties the key sent in identify to the peer id we dialed.
    EXPECT_TRUE(info->public_key && PeerId::from_public_key(*info->public_key) == js_id);
    EXPECT_NE(std::find(info->protocols.begin(), info->protocols.end(), "/qb-test/echo/1.0.0"),
              info->protocols.end());
    auto pinged = co_await with_timeout(Clock::real(), 30s, ours.ping->next_event());
    CO_ASSERT_TRUE(pinged);
    EXPECT_TRUE(pinged->result) << pinged->result.error();

    auto big = pattern(kEchoBytes);
    auto rid = ours.echo->send_request(js_id, big);
    // Not the event variant itself under the timeout: `||` would flatten it into its own.
    auto response = [&]() -> Task<std::optional<Echo::E::Response_>> {
      // Reads a single event: anything but the response, even a harmless event, leaves the result
      // empty and fails the assertion below.
      auto e = co_await ours.echo->next_event();
      if (auto* f = std::get_if<Echo::E::OutboundFailure_>(&e)) ADD_FAILURE() << f->error.kind_name();
      if (auto* r = std::get_if<Echo::E::Response_>(&e)) co_return std::move(*r);
      co_return std::nullopt;
    };
    auto answered = co_await with_timeout(Clock::real(), 60s, response());
    // Two layers: the outer one is empty on a timeout, the inner one when the event was not a
    // response.
    CO_ASSERT_TRUE(answered && *answered);
    auto* resp = &**answered;
    EXPECT_EQ(resp->request_id, rid);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size received and not two bodies
    // of 5 MiB.
    EXPECT_TRUE(resp->response == big) << resp->response.size();

    // js identified us over the same connection.
    auto seen = co_await js.wait_for("identify");
    CO_ASSERT_TRUE(seen);
    EXPECT_TRUE(js_identified_us(js, ours));
    EXPECT_EQ(ours.swarm->connections_of(js_id).size(), 1u);
    ours.swarm->shutdown();
    // The listening js peer is given the end of its input before we wait for its exit.
    js.close_stdin();
    EXPECT_EQ(js.wait_exit(), 0);
  });
}

TEST_F(QuicSwarmInterop, JsLibp2pDialsOurSwarm) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto ours = our_node(ex);
    CO_ASSERT_TRUE(ours.swarm->listen_on(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1").value()));
    // Port 0 lets the system choose, so the real port comes from the listen event. The appended
    // peer id tells js whom to expect at that address.
    Multiaddr addr = (co_await qb::p2p::testing::next_listen_address(*ours.swarm))
                         .with(Protocol::p2p, ours.swarm->local_peer_id().to_bytes());
    JsPeer js(ex, {"dial", addr.to_string(), std::to_string(kEchoBytes)});
    CO_ASSERT_TRUE(js.started());

    // js pings us, then echoes its bytes through our request-response behaviour.
    auto serve = [&]() -> Task<void> {
      while (true) {
        auto e = co_await ours.echo->next_event();
        if (auto* req = std::get_if<Echo::E::Request_>(&e)) {
          EXPECT_EQ(req->request.size(), kEchoBytes);
          // Sends the request body back without copying it. The size check must stay above this
          // line, since the body is moved away here.
          EXPECT_TRUE(ours.echo->send_response(std::move(req->channel), std::move(req->request)));
          co_return;
        }
      }
    };
    // Both sides must run together: js can report its echo only after serve has answered, so
    // waiting for one before starting the other would stall.
    auto [served, echoed] = co_await (with_timeout(Clock::real(), 60s, serve()) && js.wait_for("echo", 60s));
    EXPECT_TRUE(served);
    CO_ASSERT_TRUE(echoed);
    EXPECT_TRUE((*echoed)["ok"].get<bool>()) << echoed->dump();
    EXPECT_EQ((*echoed)["bytes"].get<std::size_t>(), kEchoBytes);
    bool pinged = false;
    // The ping comes before the echo on the js side, so its event has been read by now. A missing
    // "ok" counts as a failed ping.
    for (const auto& e : js.seen())
      if (e.value("event", "") == "ping" && e.value("ok", false)) pinged = true;
    EXPECT_TRUE(pinged);

    // The dialing js peer's id is not known beforehand, so it is taken from the one open
    // connection.
    auto js_id = ours.swarm->connected_peers();
    CO_ASSERT_TRUE(js_id.size() == 1u);
    auto info = co_await identified(ours, js_id[0]);
    CO_ASSERT_TRUE(info);
    EXPECT_TRUE(info->agent_version.starts_with("js-libp2p/")) << info->agent_version;
    // The dialing js peer exits by itself. Waiting for that first means its identify event has had
    // time to arrive before the next check.
    EXPECT_EQ(js.wait_exit(), 0);
    EXPECT_TRUE(js_identified_us(js, ours));
    ours.swarm->shutdown();
  });
}

}  // namespace
}  // namespace qb::p2p::quic_swarm_interop_test
