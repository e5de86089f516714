// Interop with js-libp2p's QUIC transport in both directions: the TLS handshake with both
// certificates checked, multistream-select on QUIC streams, ping, identify both ways and a
// large echo exchange. Identify is spoken here by hand, on the bare transport; the swarm's
// own behaviours meet js-libp2p in quic_swarm_interop_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "base/src/proto.h"
#include "p2p/src/quic/transport.h"
#include "p2p/src/transport/multistream.h"
#include "p2p/tests/js_peer.h"
#include "p2p/tests/test_util.h"

namespace qb::p2p::quic_interop_test {
namespace {

using testing::JsPeer;
using testing::run;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kPing = "/ipfs/ping/1.0.0";
constexpr std::string_view kIdentify = "/ipfs/id/1.0.0";
constexpr std::string_view kEcho = "/qb-test/echo/1.0.0";
constexpr std::string_view kAgent = "qb-quic-interop/1";
// Used for our own echo and also passed to the js peer as an argument, whose reported byte count
// must equal it.
constexpr std::size_t kEchoBytes = 4 * 1024 * 1024;

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  return b;
}

// Identify's message, length-prefixed as on the wire.
Bytes identify_message(const Keypair& key, const Multiaddr& observed) {
  // Field 1 is the public key, 3 repeats once per protocol, 4 is the address we see the peer at, 5
  // the protocol version and 6 the agent. Listen addresses, field 2, are left out.
  Bytes msg;
  proto::put_bytes_field(msg, 1, key.public_key().to_protobuf());
  for (auto p : {kIdentify, kPing, kEcho}) proto::put_string_field(msg, 3, p);
  proto::put_bytes_field(msg, 4, observed.to_bytes());
  proto::put_string_field(msg, 5, "ipfs/0.1.0");
  proto::put_string_field(msg, 6, kAgent);
  Bytes out;
  // The length goes in front as a varint and is known only once the message is complete, hence the
  // second buffer.
  proto::put_varint(out, msg.size());
  out.insert(out.end(), msg.begin(), msg.end());
  return out;
}

// The key stays empty when its field is absent or does not decode, so callers must check it before
// use.
struct Identified {
  std::optional<PublicKey> key;
  std::vector<std::string> protocols;
  std::string agent;
};

std::optional<Identified> parse_identify(ByteSpan framed) {
  auto len = proto::read_varint(framed);
  // The varint gives the length first and its own size second, and the two must add up to the
  // whole input. A 200-byte message has a 2-byte prefix, so only a 202-byte frame passes; short or
  // trailing data is refused.
  if (!len || len->second + len->first != framed.size()) return std::nullopt;
  proto::Reader r(framed.subspan(len->second));
  Identified out;
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::nullopt;
    if (k->field == 1) {
      auto b = r.bytes();
      if (!b) return std::nullopt;
      auto pk = PublicKey::from_protobuf(*b);
      // A key that does not decode does not fail the parse; it only leaves the field empty, which
      // identify_peer then rejects.
      if (pk) out.key = *pk;
    } else if (k->field == 3 || k->field == 6) {
      // Protocols accumulate over repeated fields, while a repeated agent overwrites the earlier
      // one.
      auto s = r.string();
      if (!s) return std::nullopt;
      if (k->field == 3)
        out.protocols.push_back(*s);
      else
        out.agent = *s;
    } else if (!r.skip(*k)) {
      // Other fields are skipped, so only one that cannot be skipped ends the parse here.
      return std::nullopt;
    }
  }
  return out;
}

// Answers ping, identify and echo on every stream the peer opens.
Task<void> serve_stream(std::unique_ptr<MuxedStream> s, Bytes identify) {
  auto proto = co_await select_inbound(
      *s, [](std::string_view p) { return p == kPing || p == kIdentify || p == kEcho; });
  if (!proto) co_return;
  if (*proto == kPing) {
    // Ping has no end marker: 32-byte blocks are returned until the peer stops sending or a write
    // fails.
    Bytes buf(32);
    while (co_await io::read_exact(*s, buf))
      if (!co_await io::write_all(*s, buf)) break;
  } else if (*proto == kIdentify) {
    co_await io::write_all(*s, identify);
    // Identify's reader takes everything up to the end of the stream, so the write side must be
    // closed.
    co_await s->close_write();
  } else {
    auto data = co_await io::read_to_end(*s, 64 << 20);
    if (!data) co_return;
    co_await io::write_all(*s, *data);
    co_await s->close_write();
  }
}

// Each stream's coroutine gets its own copy of the identify message, since it runs detached and
// may outlast this loop.
Task<void> serve(std::shared_ptr<QuicConnection> c, Bytes identify) {
  while (auto s = co_await c->accept_stream())
    asio::co_spawn(co_await asio::this_coro::executor, serve_stream(std::move(*s), identify), asio::detached);
}

// Built outside the co_await: g++ 12 cannot keep a braced list alive across it.
std::vector<std::string> protocol_list(std::string_view p) { return {std::string(p)}; }

Task<void> ping_peer(QuicConnection& c) {
  auto s = co_await c.open_stream();
  CO_ASSERT_TRUE(s);
  auto agreed = co_await select_outbound(**s, protocol_list(kPing));
  CO_ASSERT_TRUE(agreed);
  // All rounds share one stream, and fresh random bytes in each keep a late or repeated reply from
  // passing as the right one.
  for (int round = 0; round < 3; ++round) {
    Bytes out(32), back(32);
    for (auto& b : out) b = static_cast<std::uint8_t>(std::rand());
    EXPECT_TRUE(co_await io::write_all(**s, out));
    EXPECT_TRUE(co_await io::read_exact(**s, back));
    EXPECT_EQ(back, out);
  }
}

Task<void> identify_peer(QuicConnection& c) {
  auto s = co_await c.open_stream();
  CO_ASSERT_TRUE(s);
  CO_ASSERT_TRUE(co_await select_outbound(**s, protocol_list(kIdentify)));
  auto raw = co_await io::read_to_end(**s, 64 * 1024);
  CO_ASSERT_TRUE(raw);
  auto id = parse_identify(*raw);
  CO_ASSERT_TRUE(id && id->key);
  // The key identify reports is the one the TLS certificate proved.
  EXPECT_EQ(PeerId::from_public_key(*id->key), c.remote_peer());
  EXPECT_TRUE(std::ranges::find(id->protocols, std::string(kPing)) != id->protocols.end());
  EXPECT_TRUE(std::ranges::find(id->protocols, std::string(kEcho)) != id->protocols.end());
  EXPECT_TRUE(id->agent.starts_with("js-libp2p/")) << id->agent;
}

Task<void> echo_peer(QuicConnection& c) {
  auto s = co_await c.open_stream();
  CO_ASSERT_TRUE(s);
  CO_ASSERT_TRUE(co_await select_outbound(**s, protocol_list(kEcho)));
  auto data = pattern(kEchoBytes);
  auto send = [&]() -> Task<void> {
    EXPECT_TRUE(co_await io::write_all(**s, data));
    EXPECT_TRUE(co_await (*s)->close_write());
  };
  // Reading starts while sending is under way, because a peer that echoes as it receives could
  // stall on flow control if nobody read its replies. As send returns void, the joined result is
  // just that of the read.
  auto r = co_await (send() && io::read_to_end(**s, 64 << 20));
  CO_ASSERT_TRUE(r);
  // Compares to a bool so that a failure prints the received size and not megabytes of bytes.
  EXPECT_TRUE(*r == data) << r->size();
}

class QuicInterop : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a setup without the js packages
  // fails with this hint and is not silently skipped.
  void SetUp() override {
    if (!testing::interop_installed())
      GTEST_FAIL() << "run scripts/setup: tests/interop-quic has no node_modules";
  }
};

TEST_F(QuicInterop, WeDialJsLibp2p) {
  run([](asio::any_io_executor ex) -> Task<void> {
    JsPeer js(ex, {"listen"});
    CO_ASSERT_TRUE(js.started());
    auto listening = co_await js.wait_for("listening");
    CO_ASSERT_TRUE(listening);
    auto js_id = PeerId::parse((*listening)["peer"].get<std::string>()).value();
    auto js_addr = Multiaddr::parse((*listening)["addrs"][0].get<std::string>()).value();

    auto key = Keypair::generate();
    auto t = QuicTransport::create(ex, key).value();
    auto c = co_await t->dial(js_addr);
    CO_ASSERT_TRUE(c);
    EXPECT_EQ((*c)->remote_peer(), js_id);
    // Serving starts before our own requests, because js-libp2p opens its identify stream to us on
    // this same connection.
    asio::co_spawn(ex, serve(*c, identify_message(key, quic_address((*c)->remote_endpoint()))),
                   asio::detached);

    co_await ping_peer(**c);
    co_await identify_peer(**c);
    co_await echo_peer(**c);
    // js identified us over its own stream, with what we announced.
    auto seen = co_await js.wait_for("identify");
    CO_ASSERT_TRUE(seen);
    EXPECT_EQ((*seen)["peer"], key.peer_id().to_base58());
    EXPECT_EQ((*seen)["agent"], kAgent);

    (*c)->close("done");
    t->close();
    // The listening js peer gets no other signal to finish, so its stdin is closed before waiting
    // for the exit code.
    js.close_stdin();
    EXPECT_EQ(js.wait_exit(), 0);
  });
}

TEST_F(QuicInterop, JsLibp2pDialsUs) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto key = Keypair::generate();
    auto t = QuicTransport::create(ex, key).value();
    auto addr = t->listen(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1").value());
    CO_ASSERT_TRUE(addr);
    // The address includes our peer id, which lets the js side check whom it reached.
    auto full = addr->with(Protocol::p2p, key.peer_id().to_bytes());
    JsPeer js(ex, {"dial", full.to_string(), std::to_string(kEchoBytes)});
    CO_ASSERT_TRUE(js.started());

    auto in = co_await t->accept();
    CO_ASSERT_TRUE(in);
    // Ed25519 peer ids start this way in base58; the js peer's exact id is not known here in
    // advance.
    EXPECT_EQ((*in)->remote_peer().to_base58().substr(0, 4), "12D3");
    asio::co_spawn(ex, serve(*in, identify_message(key, quic_address((*in)->remote_endpoint()))),
                   asio::detached);

    auto ping = co_await js.wait_for("ping");
    CO_ASSERT_TRUE(ping);
    EXPECT_TRUE((*ping)["ok"].get<bool>());
    auto echo = co_await js.wait_for("echo");
    CO_ASSERT_TRUE(echo);
    EXPECT_TRUE((*echo)["ok"].get<bool>());
    EXPECT_EQ((*echo)["bytes"].get<std::size_t>(), kEchoBytes);
    bool identified = false;
    // Identify may finish before or after ping and echo, so all recorded events are searched for
    // it. The defaults make events without these fields simply not match.
    for (const auto& e : js.seen())
      if (e.value("event", "") == "identify" && e.value("agent", "") == kAgent &&
          e.value("peer", "") == key.peer_id().to_base58())
        identified = true;
    EXPECT_TRUE(identified);
    // The js process is awaited before our transport closes, so the connection stays up until it
    // has finished.
    EXPECT_EQ(js.wait_exit(), 0);
    t->close();
  });
}

}  // namespace
}  // namespace qb::p2p::quic_interop_test
