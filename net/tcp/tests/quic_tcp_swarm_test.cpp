// One swarm over TCP and QUIC combined: the address picks the transport, a TCP and a QUIC
// connection to the same peer coexist and both carry streams, and closing one leaves the
// other in use.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/quic/swarm_transport.h"
#include "p2p/src/request_response/behaviour.h"
#include "p2p/src/swarm/combined_transport.h"
#include "p2p/tests/bytes_codec.h"
#include "p2p/tests/test_util.h"

namespace qb::net::quic_tcp_swarm_test {
namespace {

using namespace qb::p2p;
using namespace boost::asio::experimental::awaitable_operators;
using qb::p2p::testing::run;
namespace se = swarm_event;

using BytesCodec = qb::p2p::testing::BytesCodec<(1 << 20)>;
using Rr = request_response::Behaviour<BytesCodec>;

struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<Rr> rr;
  // Both stay empty until listening() fills them in, which the test checks before it dials.
  Multiaddr tcp, quic;  // listen addresses, with /p2p
  const PeerId& peer() const { return swarm->local_peer_id(); }
};

// Drops events of other types on the way to the first E, so waits on one swarm must follow the
// order in which its events are expected. Empty when no E comes within 30 s of real time.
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

Node make_node(asio::any_io_executor ex) {
  Node n;
  // The same key goes to the QUIC transport and to the swarm, so the node has one peer id
  // whichever transport a connection uses.
  auto key = Keypair::generate();
  std::vector<std::shared_ptr<Transport>> parts{TcpTransport::create(ex),
                                                QuicSwarmTransport::create(ex, key).value()};
  SwarmConfig cfg;
  std::array<std::uint8_t, 32> psk{};
  psk[3] = 7;
  cfg.upgrade.psk = PreSharedKey(psk);
  n.swarm = Swarm::create(ex, key, std::make_shared<CombinedTransport>(std::move(parts)), cfg);
  // The protocol name must match the one exchange() asks for when it opens a stream by hand.
  n.rr =
      std::make_shared<Rr>(ex, BytesCodec{}, request_response::Config{{"/test/rr/1"}, true, true, 30s, 100});
  n.swarm->add_behaviour(n.rr);
  return n;
}

Task<void> listening(Node& n) {
  // Waits for each address before asking for the next. On a timeout it returns early and leaves
  // the remaining address empty.
  for (const char* text : {"/ip4/127.0.0.1/tcp/0", "/ip4/127.0.0.1/udp/0/quic-v1"}) {
    EXPECT_TRUE(n.swarm->listen_on(Multiaddr::parse(text).value()));
    auto l = co_await next_of<se::NewListenAddr>(*n.swarm);
    if (!l) co_return;
    // Port 0 lets the system choose, so the real port is known only from the event. The peer id is
    // appended because the test later compares this address with the one the dial reports.
    auto full = l->address.with(Protocol::p2p, n.peer().to_bytes());
    (l->address.contains(Protocol::quic_v1) ? n.quic : n.tcp) = full;
  }
}

// Sends `text` as a request on connection `conn` of `from`; `to` answers it. The id of the
// connection on `to`'s side that carried it.
Task<std::optional<ConnectionId>> exchange(Node& from, ConnectionId conn, Node& to, const char* text) {
  std::optional<ConnectionId> carried;
  auto ask = [&]() -> Task<void> {
    std::vector<std::string> protos{"/test/rr/1"};
    // Opening the stream through the swarm lets the caller name the connection; the receiving side
    // is left to the behaviour.
    auto opened = co_await from.swarm->open_stream(conn, protos);
    CO_ASSERT_TRUE(opened);
    auto& s = *opened->stream;
    EXPECT_TRUE(co_await io::write_all(s, to_bytes(text)));
    // Ends the sending direction only; the reply still comes back on the same stream.
    EXPECT_TRUE(co_await s.close_write());
    auto back = co_await io::read_to_end(s, 1 << 20);
    EXPECT_TRUE(back && to_string(*back) == "re: " + std::string(text));
  };
  auto answer = [&]() -> Task<void> {
    // Other events of the behaviour are skipped until the request arrives.
    while (true) {
      auto e = co_await to.rr->next_event();
      if (auto* req = std::get_if<Rr::E::Request_>(&e)) {
        // This id is the one `to` uses for the connection, so callers compare it with an id taken
        // from that node's events, not with `conn`.
        carried = req->connection_id;
        to.rr->send_response(std::move(req->channel), to_bytes("re: " + to_string(req->request)));
        co_return;
      }
    }
  };
  // Both halves run at once and must both finish within the 30 s. If no request arrives, `carried`
  // stays empty and the caller's comparison with an id fails.
  EXPECT_TRUE(co_await with_timeout(Clock::real(), 30s, ask() && answer()));
  co_return carried;
}

TEST(QuicAndTcp, ConnectionsToOnePeerCoexistAndCloseApart) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto a = make_node(ex);
    co_await listening(a);
    auto b = make_node(ex);
    co_await listening(b);
    CO_ASSERT_TRUE(!b.tcp.components().empty() && !b.quic.components().empty());

    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{b.peer(), {b.tcp}}));
    auto tcp = co_await next_of<se::ConnectionEstablished>(*a.swarm);
    CO_ASSERT_TRUE(tcp);
    // Both ends report the TCP connection before QUIC is dialled, so the next
    // ConnectionEstablished on either swarm belongs to QUIC.
    auto tcp_b = co_await next_of<se::ConnectionEstablished>(*b.swarm);
    CO_ASSERT_TRUE(tcp_b);
    DialOpts again{b.peer(), {b.quic}};
    // The peer is already connected over TCP, so this dial has to go ahead regardless of that.
    again.condition = PeerCondition::always;
    CO_ASSERT_TRUE(a.swarm->dial(again));
    auto quic = co_await next_of<se::ConnectionEstablished>(*a.swarm);
    CO_ASSERT_TRUE(quic);
    EXPECT_EQ(quic->endpoint.address, b.quic);
    EXPECT_EQ(quic->num_established, 2u);
    auto quic_b = co_await next_of<se::ConnectionEstablished>(*b.swarm);
    CO_ASSERT_TRUE(quic_b);
    // The side that was dialled tells its two connections apart by the address of the dialler.
    EXPECT_TRUE(quic_b->endpoint.send_back_addr.contains(Protocol::quic_v1));
    EXPECT_TRUE(tcp_b->endpoint.send_back_addr.contains(Protocol::tcp));
    EXPECT_EQ(a.swarm->connections_of(b.peer()).size(), 2u);

    // Each connection carries streams, and b hears them on the matching connection.
    EXPECT_EQ(co_await exchange(a, tcp->connection_id, b, "over tcp"), tcp_b->connection_id);
    EXPECT_EQ(co_await exchange(a, quic->connection_id, b, "over quic"), quic_b->connection_id);

    // Closing the TCP connection leaves the QUIC one, usable in both directions.
    EXPECT_TRUE(a.swarm->close_connection(tcp->connection_id));
    auto closed = co_await next_of<se::ConnectionClosed>(*b.swarm);
    CO_ASSERT_TRUE(closed);
    EXPECT_EQ(closed->connection_id, tcp_b->connection_id);
    // The count is what remains after the close: two connections less the TCP one.
    EXPECT_EQ(closed->num_established, 1u);
    auto closed_a = co_await next_of<se::ConnectionClosed>(*a.swarm);
    CO_ASSERT_TRUE(closed_a);
    EXPECT_EQ(closed_a->num_established, 1u);
    EXPECT_TRUE(a.swarm->is_connected(b.peer()));
    EXPECT_EQ(co_await exchange(a, quic->connection_id, b, "still here"), quic_b->connection_id);
    // Here b opens the stream on a connection that a dialled, so the two ids swap roles.
    EXPECT_EQ(co_await exchange(b, quic_b->connection_id, a, "and back"), quic->connection_id);

    // An address that neither transport takes.
    auto udp = Multiaddr::parse("/ip4/127.0.0.1/udp/0").value();
    // UDP without /quic-v1 fits neither the TCP nor the QUIC form, and the refusal comes back
    // directly from listen_on instead of as an event.
    auto refused = a.swarm->listen_on(udp);
    CO_ASSERT_TRUE(!refused);
    EXPECT_EQ(refused.error().text(), "Multiaddr is not supported: /ip4/127.0.0.1/udp/0");
    a.swarm->shutdown();
    b.swarm->shutdown();
  });
}

}  // namespace
}  // namespace qb::net::quic_tcp_swarm_test
