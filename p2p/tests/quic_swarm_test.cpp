// QUIC as a swarm transport, on 127.0.0.1: connections come authenticated and multiplexed
// and skip the swarm's upgrade, yet carry identify, ping and request-response, keep the
// swarm's events, limits, error texts and idle timeout, and refuse a peer whose certificate
// names another peer than the dialed address.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>

#include "p2p/src/identify/behaviour.h"
#include "p2p/src/ping/behaviour.h"
#include "p2p/src/quic/swarm_transport.h"
#include "p2p/src/request_response/behaviour.h"
#include "p2p/tests/bytes_codec.h"
#include "p2p/tests/test_util.h"

namespace qb::p2p::quic_swarm_test {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::run;
namespace se = swarm_event;

// Raw bytes each way, ended by the half-close.
using BytesCodec = qb::p2p::testing::BytesCodec<>;
using Rr = request_response::Behaviour<BytesCodec>;

const Multiaddr kLoopback = Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1").value();

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Behaviour> id;
  std::shared_ptr<ping::Behaviour> ping;
  std::shared_ptr<Rr> rr;
  Multiaddr addr;  // the listen address, with /p2p
  const PeerId& peer() const { return swarm->local_peer_id(); }
};

// The next swarm event of kind E; none after 30 s.
template <class E>
Task<std::optional<E>> next_of(Swarm& s) {
  auto pick = [&]() -> Task<E> {
    while (true) {
      auto e = co_await s.next_event();
      if (auto* hit = std::get_if<E>(&e)) co_return std::move(*hit);
    }
  };
  co_return co_await with_timeout(Clock::real(), 30s, pick());
}

// A node listening on a loopback port. Not a coroutine: g++ 12 may destroy the temporaries
// of default arguments twice inside a co_await expression.
Node make_node_with_key(asio::any_io_executor ex, const Keypair& key, SwarmConfig cfg = {},
                        ping::Config ping_cfg = {}) {
  Node n;
  n.swarm = Swarm::create(ex, key, QuicSwarmTransport::create(ex, key).value(), cfg);
  n.id = std::make_shared<identify::Behaviour>(ex, identify::Config{"/test/1.0.0", "test-agent/1"});
  n.ping = std::make_shared<ping::Behaviour>(ex, ping_cfg);
  n.rr =
      std::make_shared<Rr>(ex, BytesCodec{}, request_response::Config{{"/test/rr/1"}, true, true, 30s, 1000});
  n.swarm->add_behaviour(n.id);
  n.swarm->add_behaviour(n.ping);
  n.swarm->add_behaviour(n.rr);
  EXPECT_TRUE(n.swarm->listen_on(kLoopback));
  return n;
}
Node make_node(asio::any_io_executor ex, SwarmConfig cfg = {}, ping::Config ping_cfg = {}) {
  return make_node_with_key(ex, Keypair::generate(), cfg, ping_cfg);
}

// Fills in the node's listen address once its listener reports it.
Task<void> listening(Node& n) {
  auto l = co_await next_of<se::NewListenAddr>(*n.swarm);
  EXPECT_TRUE(l);
  if (l) n.addr = l->address.with(Protocol::p2p, n.peer().to_bytes());
}

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 13));
  return b;
}

// Answers the next `count` requests with `answer(request)`, each after `delay`.
Task<void> answer(Rr& rr, std::size_t count, std::function<Bytes(const Bytes&)> answer, Duration delay = 0s) {
  while (count > 0) {
    auto e = co_await rr.next_event();
    if (auto* req = std::get_if<Rr::E::Request_>(&e)) {
      if (delay > 0s) co_await Clock::real().sleep_for(delay);
      EXPECT_TRUE(rr.send_response(std::move(req->channel), answer(req->request)));
      --count;
    }
  }
}

Task<std::optional<Rr::E::Response_>> next_response(Rr& rr) {
  auto pick = [&]() -> Task<std::optional<Rr::E::Response_>> {
    while (true) {
      auto e = co_await rr.next_event();
      if (auto* r = std::get_if<Rr::E::Response_>(&e)) co_return std::move(*r);
      if (auto* f = std::get_if<Rr::E::OutboundFailure_>(&e)) {
        ADD_FAILURE() << "request failed: " << f->error.kind_name();
        co_return std::nullopt;
      }
    }
  };
  auto r = co_await with_timeout(Clock::real(), 60s, pick());
  co_return r ? *r : std::nullopt;
}

TEST(QuicSwarm, ConnectIdentifyLargeAndManyRequests) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = make_node(ex);
    co_await listening(a);
    auto b = make_node(ex);
    co_await listening(b);
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{b.peer(), {b.addr}}));
    auto out = co_await next_of<se::ConnectionEstablished>(*a.swarm);
    CO_ASSERT_TRUE(out);
    EXPECT_EQ(out->peer, b.peer());
    EXPECT_TRUE(out->endpoint.dialer);
    EXPECT_EQ(out->endpoint.address, b.addr);
    EXPECT_EQ(out->num_established, 1u);
    auto incoming = co_await next_of<se::IncomingConnection>(*b.swarm);
    CO_ASSERT_TRUE(incoming);
    EXPECT_TRUE(incoming->send_back_addr.contains(Protocol::quic_v1));
    auto in = co_await next_of<se::ConnectionEstablished>(*b.swarm);
    CO_ASSERT_TRUE(in);
    EXPECT_EQ(in->peer, a.peer());
    EXPECT_FALSE(in->endpoint.dialer);
    EXPECT_EQ(in->connection_id, incoming->connection_id);

    // Identify both ways: the listen address and what each side observed are QUIC addresses.
    auto identified = [](Node& n, Node& other) -> Task<void> {
      while (true) {
        auto e = co_await n.id->next_event();
        if (auto* r = std::get_if<identify::event::Received>(&e)) {
          EXPECT_EQ(r->peer, other.peer());
          EXPECT_EQ(r->info.agent_version, "test-agent/1");
          EXPECT_EQ(r->info.listen_addrs, std::vector<Multiaddr>{other.addr.without_trailing_peer()});
          EXPECT_TRUE(r->info.observed_addr && r->info.observed_addr->contains(Protocol::quic_v1));
          co_return;
        }
        if (auto* er = std::get_if<identify::event::Error>(&e)) {
          ADD_FAILURE() << er->error;
          co_return;
        }
      }
    };
    auto both = co_await with_timeout(Clock::real(), 30s, identified(a, b) && identified(b, a));
    EXPECT_TRUE(both);
    auto pinged = co_await with_timeout(Clock::real(), 30s, a.ping->next_event());
    CO_ASSERT_TRUE(pinged);
    EXPECT_TRUE(pinged->result) << pinged->result.error();

    std::function<Bytes(const Bytes&)> reversed = [](const Bytes& req) {
      return Bytes(req.rbegin(), req.rend());
    };
    // A request and a response of several MiB.
    Bytes big = pattern(6 * 1024 * 1024 + 11, 3);
    auto rid = a.rr->send_request(b.peer(), big);
    auto resp = co_await (answer(*b.rr, 1, reversed) && next_response(*a.rr));
    CO_ASSERT_TRUE(resp);
    EXPECT_EQ(resp->request_id, rid);
    EXPECT_TRUE(resp->response == reversed(big));
    // More requests at once than the peer admits concurrent streams: the openers wait
    // for slots, and every answer comes back to its own request.
    constexpr std::size_t kMany = 400;
    std::map<request_response::RequestId, Bytes> sent;
    for (std::size_t i = 0; i < kMany; ++i) {
      auto body = pattern(3000 + i, static_cast<std::uint8_t>(i));
      sent[a.rr->send_request(b.peer(), body)] = body;
    }
    auto collect = [&]() -> Task<void> {
      for (std::size_t got = 0; got < kMany; ++got) {
        auto r = co_await next_response(*a.rr);
        CO_ASSERT_TRUE(r && sent.contains(r->request_id));
        EXPECT_TRUE(r->response == reversed(sent[r->request_id]));
        sent.erase(r->request_id);
      }
    };
    co_await (answer(*b.rr, kMany, reversed) && collect());
    EXPECT_TRUE(sent.empty());
    // All of it ran over the one QUIC connection.
    EXPECT_EQ(a.swarm->connections_of(b.peer()).size(), 1u);

    EXPECT_TRUE(a.swarm->close_connection(out->connection_id));
    auto closed_a = co_await next_of<se::ConnectionClosed>(*a.swarm);
    CO_ASSERT_TRUE(closed_a);
    EXPECT_EQ(closed_a->cause, std::nullopt);  // closed by us
    auto closed_b = co_await next_of<se::ConnectionClosed>(*b.swarm);
    CO_ASSERT_TRUE(closed_b);
    EXPECT_EQ(closed_b->num_established, 0u);
    EXPECT_TRUE(closed_b->cause && closed_b->cause->starts_with("IO error: "))
        << closed_b->cause.value_or("-");
    a.swarm->shutdown();
    b.swarm->shutdown();
  });
}

TEST(QuicSwarm, CertificateOfAnotherPeerIsRefused) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = make_node(ex);
    co_await listening(a);
    auto b = make_node(ex);
    co_await listening(b);
    auto other = Keypair::generate().peer_id();
    auto bare = b.addr.without_trailing_peer();
    // The address names another peer: the TLS handshake refuses b's certificate.
    auto claimed = bare.with(Protocol::p2p, other.to_bytes());
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{other, {claimed}}));
    auto refused = co_await next_of<se::OutgoingConnectionError>(*a.swarm);
    CO_ASSERT_TRUE(refused);
    EXPECT_EQ(refused->peer, other);
    EXPECT_EQ(refused->error.kind, DialError::Kind::transport);
    CO_ASSERT_TRUE(refused->error.failures.size() == 1u);
    EXPECT_EQ(refused->error.failures[0].first, claimed);
    const auto text = refused->error.text();
    EXPECT_TRUE(
        text.starts_with("Failed to negotiate transport protocol(s): [(" + claimed.to_string() + ": "))
        << text;
    EXPECT_NE(text.find("peer id mismatch: dialed " + other.to_base58() + ", certificate is for " +
                        b.peer().to_base58()),
              std::string::npos)
        << text;
    EXPECT_FALSE(a.swarm->is_connected(b.peer()));
    // Without a peer in the address the handshake succeeds and the swarm's own check refuses.
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{other, {bare}}));
    auto wrong = co_await next_of<se::OutgoingConnectionError>(*a.swarm);
    CO_ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->error.kind, DialError::Kind::wrong_peer_id);
    EXPECT_EQ(wrong->error.obtained, b.peer());
    EXPECT_EQ(wrong->error.text(),
              "Dial error: Unexpected peer ID " + b.peer().to_base58() + " at " + bare.to_string() + ".");
    // b is unharmed: an honest dial connects.
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{b.peer(), {b.addr}}));
    auto est = co_await next_of<se::ConnectionEstablished>(*a.swarm);
    CO_ASSERT_TRUE(est);
    EXPECT_EQ(est->peer, b.peer());
    // A TCP address is not this transport's: not supported, for that address.
    auto tcp = Multiaddr::parse("/ip4/127.0.0.1/tcp/1").value();
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{std::nullopt, {tcp}}));
    auto foreign = co_await next_of<se::OutgoingConnectionError>(*a.swarm);
    CO_ASSERT_TRUE(foreign && foreign->error.failures.size() == 1u);
    EXPECT_EQ(foreign->error.failures[0].second.kind, TransportError::Kind::not_supported);
    EXPECT_EQ(foreign->error.failures[0].second.text(), "Multiaddr is not supported: /ip4/127.0.0.1/tcp/1");
    a.swarm->shutdown();
    b.swarm->shutdown();
  });
}

TEST(QuicSwarm, EstablishedLimitDeniesTheNextIncomingConnection) {
  run([](asio::any_io_executor ex) -> Task<void> {
    SwarmConfig limited;
    limited.limits.max_established_incoming = 1;
    auto a = make_node(ex);
    co_await listening(a);
    auto b = make_node(ex, limited);
    co_await listening(b);
    auto c = make_node(ex);
    co_await listening(c);
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{b.peer(), {b.addr}}));
    CO_ASSERT_TRUE(co_await next_of<se::ConnectionEstablished>(*b.swarm));
    CO_ASSERT_TRUE(c.swarm->dial(DialOpts{b.peer(), {b.addr}}));
    auto denied = co_await next_of<se::IncomingConnectionError>(*b.swarm);
    CO_ASSERT_TRUE(denied);
    EXPECT_EQ(denied->error.kind, ListenError::Kind::denied);
    EXPECT_EQ(denied->error.text(),
              "Listen error: connection limit exceeded: established incoming connections");
    // c's connection, refused after b's side of the handshake, ends on c's side too: closed
    // once established, or failed when b's close overtakes the end of c's handshake.
    auto ended = [&]() -> Task<bool> {
      while (true) {
        auto e = co_await c.swarm->next_event();
        if (std::holds_alternative<se::ConnectionClosed>(e) ||
            std::holds_alternative<se::OutgoingConnectionError>(e))
          co_return true;
      }
    };
    auto c_ended = co_await with_timeout(Clock::real(), 30s, ended());
    CO_ASSERT_TRUE(c_ended);
    EXPECT_FALSE(c.swarm->is_connected(b.peer()));
    EXPECT_TRUE(b.swarm->is_connected(a.peer()));
    a.swarm->shutdown();
    b.swarm->shutdown();
    c.swarm->shutdown();
  });
}

TEST(QuicSwarm, IdleTimeoutClosesOnlyAConnectionWithoutOpenStreams) {
  run([](asio::any_io_executor ex) -> Task<void> {
    SwarmConfig quick;
    quick.idle_connection_timeout = 1s;
    // Pings run all along: their streams must not keep the connection open.
    ping::Config pings;
    pings.interval = 200ms;
    auto a = make_node(ex, quick, pings);
    co_await listening(a);
    auto b = make_node(ex, {}, pings);
    co_await listening(b);
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{b.peer(), {b.addr}}));
    CO_ASSERT_TRUE(co_await next_of<se::ConnectionEstablished>(*a.swarm));
    // A request answered well after the idle timeout: its open stream keeps the
    // connection, and the answer arrives.
    std::function<Bytes(const Bytes&)> echo = [](const Bytes& r) { return r; };
    Bytes body = pattern(1000, 9);
    a.rr->send_request(b.peer(), body);
    auto resp = co_await (answer(*b.rr, 1, echo, 2500ms) && next_response(*a.rr));
    CO_ASSERT_TRUE(resp);
    EXPECT_EQ(resp->response, body);
    EXPECT_TRUE(a.swarm->is_connected(b.peer()));
    // With nothing open any more, the idle timeout closes it on a, and b hears of it.
    auto closed = co_await next_of<se::ConnectionClosed>(*a.swarm);
    CO_ASSERT_TRUE(closed);
    EXPECT_EQ(closed->cause, std::optional<std::string>("KeepAliveTimeout"));
    CO_ASSERT_TRUE(co_await next_of<se::ConnectionClosed>(*b.swarm));
    a.swarm->shutdown();
    b.swarm->shutdown();
  });
}

// A burst of requests far past the listener's cap on streams negotiating at once: the
// streams past it wait in the connection for their turn, none is reset, all are answered.
TEST(QuicSwarm, InboundStreamsPastTheNegotiationCapWaitTheirTurn) {
  run([](asio::any_io_executor ex) -> Task<void> {
    SwarmConfig narrow;
    narrow.max_negotiating_inbound_streams = 2;
    auto a = make_node(ex);
    co_await listening(a);
    auto b = make_node(ex, narrow);
    co_await listening(b);
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{b.peer(), {b.addr}}));
    CO_ASSERT_TRUE(co_await next_of<se::ConnectionEstablished>(*a.swarm));
    std::function<Bytes(const Bytes&)> echo = [](const Bytes& r) { return r; };
    constexpr std::size_t kBurst = 150;
    std::map<request_response::RequestId, Bytes> sent;
    for (std::size_t i = 0; i < kBurst; ++i) {
      auto body = pattern(20 + i, static_cast<std::uint8_t>(i));
      sent[a.rr->send_request(b.peer(), body)] = body;
    }
    auto collect = [&]() -> Task<void> {
      for (std::size_t got = 0; got < kBurst; ++got) {
        auto r = co_await next_response(*a.rr);
        CO_ASSERT_TRUE(r && sent.contains(r->request_id));
        EXPECT_TRUE(r->response == sent[r->request_id]);
        sent.erase(r->request_id);
      }
    };
    // A failed request would leave the answering side waiting: bounded.
    EXPECT_TRUE(co_await with_timeout(Clock::real(), 60s, answer(*b.rr, kBurst, echo) && collect()));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(a.swarm->connections_of(b.peer()).size(), 1u);
    a.swarm->shutdown();
    b.swarm->shutdown();
  });
}

// A peer that restarted leaves its old QUIC connection open on our side until the idle
// timeout, since a dead process sends no close; requests go over the newest connection.
TEST(QuicSwarm, RequestsUseTheNewestConnectionOfARestartedPeer) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = make_node(ex);
    co_await listening(a);
    const Keypair key = Keypair::generate();
    auto before = make_node_with_key(ex, key);
    co_await listening(before);
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{before.peer(), {before.addr}}));
    auto first = co_await next_of<se::ConnectionEstablished>(*a.swarm);
    CO_ASSERT_TRUE(first);
    // The same peer id on another process: the restart.
    auto after = make_node_with_key(ex, key);
    co_await listening(after);
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{after.peer(), {after.addr}, PeerCondition::always}));
    auto second = co_await next_of<se::ConnectionEstablished>(*a.swarm);
    CO_ASSERT_TRUE(second);
    CO_ASSERT_TRUE(a.swarm->connections_of(key.peer_id()).size() == 2u);
    EXPECT_EQ(a.swarm->preferred_connection(key.peer_id()), second->connection_id);

    std::function<Bytes(const Bytes&)> tag_after = [](const Bytes&) { return Bytes{'n', 'e', 'w'}; };
    a.rr->send_request(key.peer_id(), pattern(100, 1));
    auto resp = co_await (answer(*after.rr, 1, tag_after) && next_response(*a.rr));
    CO_ASSERT_TRUE(resp);
    EXPECT_EQ(resp->connection_id, second->connection_id);
    EXPECT_EQ(resp->response, (Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(a.swarm->preferred_connection(Keypair::generate().peer_id()), std::nullopt);
    a.swarm->shutdown();
    before.swarm->shutdown();
    after.swarm->shutdown();
  });
}

}  // namespace
}  // namespace qb::p2p::quic_swarm_test
