// Malformed bytes from a peer over real loopback sockets, at each layer of a connection:
// only that connection (or, for identify, that stream) ends, with a reason, while another
// peer's connection to the same node keeps working.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <string>

#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/identify/behaviour.h"
#include "p2p/src/ping/behaviour.h"
#include "p2p/src/transport/multistream.h"
#include "p2p/src/transport/noise.h"
#include "p2p/tests/listen_util.h"
#include "p2p/tests/test_util.h"

namespace qb::net::malformed_input_test {
namespace {

using namespace qb::p2p;
using boost::asio::ip::tcp;
using qb::p2p::testing::run;

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Behaviour> id;
  std::shared_ptr<ping::Behaviour> ping;
  Multiaddr addr;
};

Task<Node> make_node(asio::any_io_executor ex, bool listen) {
  Node n;
  SwarmConfig cfg;
  cfg.upgrade_timeout = 10s;
  n.swarm = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), cfg);
  n.id = std::make_shared<identify::Behaviour>(ex, identify::Config{"/test/1.0.0", "test-agent/1"});
  n.ping = std::make_shared<ping::Behaviour>(ex, ping::Config{});
  n.swarm->add_behaviour(n.id);
  n.swarm->add_behaviour(n.ping);
  if (listen) {
    EXPECT_TRUE(n.swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    n.addr = co_await qb::p2p::testing::next_listen_address(*n.swarm);
  }
  co_return n;
}

// Where the bad bytes go: straight onto the socket, after "/noise" was agreed, or inside
// the Noise session after "/yamux/1.0.0" was agreed.
enum class Stage { raw, noise_agreed, yamux_agreed };

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }
// A yamux header: version, type, flags, stream id, length.
Bytes yamux_header(std::uint8_t version, std::uint8_t type, std::uint16_t flags, std::uint32_t id,
                   std::uint32_t len) {
  return {version,
          type,
          static_cast<std::uint8_t>(flags >> 8),
          static_cast<std::uint8_t>(flags),
          static_cast<std::uint8_t>(id >> 24),
          static_cast<std::uint8_t>(id >> 16),
          static_cast<std::uint8_t>(id >> 8),
          static_cast<std::uint8_t>(id),
          static_cast<std::uint8_t>(len >> 24),
          static_cast<std::uint8_t>(len >> 16),
          static_cast<std::uint8_t>(len >> 8),
          static_cast<std::uint8_t>(len)};
}

struct Malformed {
  const char* name;
  Stage stage;
  Bytes bytes;
  const char* reason;  // part of the error text the node reports
};

// Opens a raw socket to `node`, brings it to `stage` with our own codecs, sends the bad
// bytes and reads until our node closes the socket; false if it stays open for 30 s.
Task<bool> attack(asio::any_io_executor ex, const Node& node, const Malformed& m) {
  std::uint16_t port = 0;
  for (const auto& c : node.addr.components())
    if (c.protocol == Protocol::tcp) port = c.port().value_or(0);
  auto ep = tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
  tcp::socket sock(ex);
  co_await sock.async_connect(ep, asio::use_awaitable);
  std::unique_ptr<io::ByteStream> s = socket_stream(std::move(sock));
  if (m.stage != Stage::raw) {
    std::vector<std::string> noise{"/noise"};
    auto agreed = co_await select_outbound(*s, noise);
    if (!agreed) co_return false;
  }
  if (m.stage == Stage::yamux_agreed) {
    auto key = Keypair::generate();
    auto secured = co_await noise_handshake(std::move(s), key, true);
    if (!secured) co_return false;
    s = std::move(secured->stream);
    std::vector<std::string> yamux{"/yamux/1.0.0"};
    auto agreed = co_await select_outbound(*s, yamux);
    if (!agreed) co_return false;
  }
  if (!co_await io::write_all(*s, m.bytes)) co_return true;  // already closed on us
  auto drained = [&]() -> Task<void> {
    Bytes buf(4096);
    while (true) {
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) co_return;
    }
  };
  co_return co_await with_timeout(Clock::real(), 30s, drained());
}

class MalformedInput : public ::testing::TestWithParam<Malformed> {};
void PrintTo(const Malformed& m, std::ostream* os) { *os << m.name; }

TEST_P(MalformedInput, ClosesOnlyThatConnection) {
  auto m = GetParam();
  run([m](asio::any_io_executor ex) -> Task<void> {
    auto target = co_await make_node(ex, true);
    auto friend_ = co_await make_node(ex, false);
    CO_ASSERT_TRUE(friend_.swarm->dial(DialOpts{target.swarm->local_peer_id(), {target.addr}}));
    while (!target.swarm->is_connected(friend_.swarm->local_peer_id())) {
      auto e = co_await with_timeout(Clock::real(), 30s, target.swarm->next_event());
      CO_ASSERT_TRUE(e);
    }

    EXPECT_TRUE(co_await attack(ex, target, m)) << "the bad connection stayed open";
    // The node reports why it dropped the connection.
    std::string reason;
    while (reason.empty()) {
      auto e = co_await with_timeout(Clock::real(), 30s, target.swarm->next_event());
      if (!e) break;
      if (auto* i = std::get_if<swarm_event::IncomingConnectionError>(&*e)) reason = i->error.text();
      if (auto* c = std::get_if<swarm_event::ConnectionClosed>(&*e)) {
        EXPECT_NE(c->peer, friend_.swarm->local_peer_id()) << "the good connection closed";
        reason = c->cause.value_or("(no cause)");
      }
    }
    EXPECT_FALSE(reason.empty()) << "no event for the dropped connection";
    EXPECT_NE(reason.find(m.reason), std::string::npos) << reason;
    // The other peer's connection still carries new streams.
    EXPECT_TRUE(target.swarm->is_connected(friend_.swarm->local_peer_id()));
    auto p = co_await with_timeout(Clock::real(), 30s, friend_.ping->next_event());
    CO_ASSERT_TRUE(p);
    EXPECT_TRUE(p->result) << p->result.error();
    friend_.swarm->shutdown();
    target.swarm->shutdown();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Layers, MalformedInput,
    ::testing::Values(
        // Not a multistream header: a length with no newline-terminated protocol behind it.
        Malformed{"MultistreamWithoutNewline", Stage::raw, cat({{5}, to_bytes("hello")}),
                  "without line feed"},
        Malformed{"MultistreamWrongHeader", Stage::raw, encode_multistream_message("/multistream/9.9.9"),
                  "unexpected multistream header"},
        Malformed{"MultistreamHugeLength", Stage::raw, {0xff, 0xff, 0xff, 0xff, 0x0f}, "length too long"},
        // A first handshake message too short for an ephemeral key.
        Malformed{"NoiseShortFirstMessage",
                  Stage::noise_agreed,
                  {0, 5, 1, 2, 3, 4, 5},
                  "noise handshake message 1"},
        // A key, then a third message that does not decrypt.
        Malformed{"NoiseUndecryptableThirdMessage", Stage::noise_agreed,
                  cat({{0, 32}, filled(32, 9), {0, 96}, filled(96, 7)}), "decryption failed"},
        Malformed{"YamuxBadVersion", Stage::yamux_agreed, yamux_header(1, 2, 1, 0, 7), "yamux version"},
        Malformed{"YamuxUnknownType", Stage::yamux_agreed, yamux_header(0, 9, 0, 0, 0), "yamux frame type"},
        // A new stream whose first frame overruns the receive window.
        Malformed{"YamuxDataBeyondWindow", Stage::yamux_agreed,
                  cat({yamux_header(0, 0, 1, 1, 1 << 20), filled(1 << 20, 1)}), "receive window"}),
    [](const auto& i) { return std::string(i.param.name); });

// Answers identify requests with bytes that are not an identify message.
class BadIdentify final : public p2p::Behaviour {
 public:
  explicit BadIdentify(Bytes reply) : reply_(std::move(reply)) {}
  std::vector<std::string> inbound_protocols() const override { return {"/ipfs/id/1.0.0"}; }
  void on_inbound_stream(const ConnectionInfo&, std::unique_ptr<io::ByteStream> s,
                         const std::string&) override {
    asio::co_spawn(swarm_->executor(), answer(std::move(s), reply_), asio::detached);
  }

 private:
  static Task<void> answer(std::unique_ptr<io::ByteStream> s, Bytes reply) {
    co_await io::write_all(*s, reply);
    co_await s->close_write();
  }
  Bytes reply_;
};

class MalformedIdentify : public ::testing::TestWithParam<Malformed> {};

// A bad identify reply fails identify of that peer only: its connection stays up.
TEST_P(MalformedIdentify, FailsOnlyThatStream) {
  auto m = GetParam();
  run([m](asio::any_io_executor ex) -> Task<void> {
    auto target = co_await make_node(ex, true);
    auto liar = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), SwarmConfig{});
    liar->add_behaviour(std::make_shared<BadIdentify>(m.bytes));
    liar->add_behaviour(std::make_shared<ping::Behaviour>(ex, ping::Config{}));
    CO_ASSERT_TRUE(liar->dial(DialOpts{target.swarm->local_peer_id(), {target.addr}}));
    std::optional<std::string> error;
    while (!error) {
      auto e = co_await with_timeout(Clock::real(), 30s, target.id->next_event());
      if (!e) break;
      if (auto* er = std::get_if<identify::event::Error>(&*e)) error = er->error;
      if (std::holds_alternative<identify::event::Received>(*e)) break;
    }
    CO_ASSERT_TRUE(error);
    EXPECT_FALSE(error->empty());
    EXPECT_NE(error->find(m.reason), std::string::npos) << *error;
    EXPECT_TRUE(target.swarm->is_connected(liar->local_peer_id()));
    auto p = co_await with_timeout(Clock::real(), 30s, target.ping->next_event());
    CO_ASSERT_TRUE(p);
    EXPECT_TRUE(p->result) << p->result.error();
    EXPECT_TRUE(target.swarm->is_connected(liar->local_peer_id()));
    liar->shutdown();
    target.swarm->shutdown();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MalformedIdentify,
    ::testing::Values(
        // A length prefix promising more than follows.
        Malformed{"Truncated", Stage::raw, {50, 0x0a, 3, 1, 2}, "end of file"},
        // Field 1 (the public key) with a length beyond the message.
        Malformed{"FieldOverrunsMessage", Stage::raw, {4, 0x0a, 0x7f, 1, 2}, "buffer underflow"},
        // A varint that never ends.
        Malformed{"EndlessVarint", Stage::raw, filled(11, 0xff), "length prefix"},
        // A well-formed message whose public key is not a key.
        Malformed{"GarbageKey", Stage::raw, {5, 0x0a, 3, 9, 9, 9}, "public key"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qb::net::malformed_input_test
