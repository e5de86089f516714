/*
 * Exercises the swarm and its TCP transport over real loopback sockets, from dialing and upgrading
 * to the identify, ping and request-response behaviours. The swarm tests run as coroutines under
 * run(), build their endpoints with make_node or Swarm::create, start an action such as a dial,
 * and then wait in next_of for the event that proves its outcome. Swarm events and behaviour
 * events come from separate sources, so a test must take them in the order in which each source
 * emits them. The transport tests work below the swarm, on address conversion and on the socket
 * options of an accepted connection.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/tcp/src/tcp_transport.h"
#include "p2p/src/identify/behaviour.h"
#include "p2p/src/ping/behaviour.h"
#include "p2p/src/request_response/behaviour.h"
#include "p2p/tests/bytes_codec.h"
#include "p2p/tests/test_util.h"

namespace qb::net::swarm_test {
namespace {

using namespace qb::p2p;
using qb::p2p::testing::run;

// Raw bytes each way, ended by the half-close.
using BytesCodec = qb::p2p::testing::BytesCodec<>;
// Checked here so that a codec that stops meeting the concept fails on this line instead of deep
// inside the Behaviour template.
static_assert(request_response::Codec<BytesCodec>);
using Rr = request_response::Behaviour<BytesCodec>;

// One endpoint of a test: a swarm and the behaviours added to it. The behaviours stay reachable
// here because their events are read from them and not from the swarm. addr is the bound listen
// address, and stays default-constructed if the node was made without listening.
struct Node {
  std::shared_ptr<Swarm> swarm;
  std::shared_ptr<identify::Behaviour> id;
  std::shared_ptr<ping::Behaviour> ping;
  std::shared_ptr<Rr> rr;
  Multiaddr addr;
};

// Reads events until one has the given variant index and drops those before it, so waiting for one
// kind loses earlier events of other kinds. The tests use 0 for ConnectionEstablished, 1 for
// ConnectionClosed, 3 for IncomingConnectionError, 4 for OutgoingConnectionError and 5 for
// NewListenAddr; reordering the variant breaks these numbers. There is no time limit in here.
Task<SwarmEvent> next_of(Swarm& s, std::size_t index) {
  while (true) {
    auto e = co_await s.next_event();
    if (e.index() == index) co_return e;
  }
}

Task<Node> make_node(asio::any_io_executor ex, SwarmConfig cfg, bool listen = true) {
  Node n;
  n.swarm = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), cfg);
  n.id = std::make_shared<identify::Behaviour>(ex, identify::Config{"/test/1.0.0", "test-agent/1"});
  n.ping = std::make_shared<ping::Behaviour>(ex, ping::Config{});
  n.rr =
      std::make_shared<Rr>(ex, BytesCodec{}, request_response::Config{{"/test/rr/1"}, true, true, 30s, 100});
  n.swarm->add_behaviour(n.id);
  n.swarm->add_behaviour(n.ping);
  n.swarm->add_behaviour(n.rr);
  if (listen) {
    // Port 0 lets the kernel choose a free port, so several nodes can listen in one process. The
    // real port is known only from the NewListenAddr event, which is why addr is filled from
    // there.
    EXPECT_TRUE(n.swarm->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")));
    auto e = co_await next_of(*n.swarm, 5);
    n.addr = std::get<swarm_event::NewListenAddr>(e).address;
  }
  co_return n;
}

TEST(Swarm, ConnectIdentifyPingAndLargeRequest) {
  run([](asio::any_io_executor ex) -> Task<void> {
    std::array<std::uint8_t, 32> key{};
    key[5] = 42;
    SwarmConfig cfg;
    // Both nodes are built from this one config, so their pre-shared keys match and the upgrade
    // can succeed.
    cfg.upgrade.psk = PreSharedKey(key);
    auto a = co_await make_node(ex, cfg);
    auto b = co_await make_node(ex, cfg);
    auto d = a.swarm->dial(DialOpts{b.swarm->local_peer_id(), {b.addr}});
    CO_ASSERT_TRUE(d);
    auto est = std::get<swarm_event::ConnectionEstablished>(co_await next_of(*a.swarm, 0));
    EXPECT_EQ(est.peer, b.swarm->local_peer_id());
    EXPECT_TRUE(est.endpoint.dialer);
    EXPECT_EQ(est.num_established, 1u);
    // Identify both ways.
    while (true) {
      auto e = co_await a.id->next_event();
      if (auto* r = std::get_if<identify::event::Received>(&e)) {
        EXPECT_EQ(r->info.agent_version, "test-agent/1");
        EXPECT_EQ(r->info.protocol_version, "/test/1.0.0");
        // b listens on a single address, so the list must equal exactly that one, including the
        // port the kernel chose.
        EXPECT_EQ(r->info.listen_addrs, std::vector<Multiaddr>{b.addr});
        EXPECT_NE(std::find(r->info.protocols.begin(), r->info.protocols.end(), "/test/rr/1"),
                  r->info.protocols.end());
        break;
      }
    }
    auto p = co_await a.ping->next_event();
    EXPECT_TRUE(p.result) << p.result.error();
    // A request and a response of several MiB.
    Bytes big(5 * 1024 * 1024 + 3, 0x11);
    // The body is 5 * 1024 * 1024 + 3 = 5242883 bytes, an odd number, so it cannot split evenly
    // into chunks of an even size.
    auto rid = a.rr->send_request(b.swarm->local_peer_id(), big);
    auto in = co_await b.rr->next_event();
    auto* req = std::get_if<Rr::E::Request_>(&in);
    CO_ASSERT_TRUE(req);
    EXPECT_EQ(req->request.size(), big.size());
    Bytes reply(3 * 1024 * 1024, 0x22);
    EXPECT_TRUE(b.rr->send_response(std::move(req->channel), reply));
    auto out = co_await a.rr->next_event();
    auto* resp = std::get_if<Rr::E::Response_>(&out);
    CO_ASSERT_TRUE(resp);
    EXPECT_EQ(resp->request_id, rid);
    EXPECT_EQ(resp->response, reply);
    // An unanswered request is a ResponseOmission on one side and an error on the other.
    a.rr->send_request(b.swarm->local_peer_id(), Bytes{1});
    // The ResponseSent of the first exchange comes before the second request in b's events and has
    // to be taken first.
    auto sent = co_await b.rr->next_event();
    EXPECT_TRUE(std::holds_alternative<Rr::E::ResponseSent>(sent));
    auto in2 = co_await b.rr->next_event();
    if (auto* r2 = std::get_if<Rr::E::Request_>(&in2)) {
      // The channel moves into a local that dies at the end of this block. Its destruction without
      // a response is what leads to the ResponseOmission awaited below.
      auto drop = std::move(r2->channel);
    }
    auto f = co_await b.rr->next_event();
    CO_ASSERT_TRUE(std::holds_alternative<Rr::E::InboundFailure_>(f));
    EXPECT_EQ(std::get<Rr::E::InboundFailure_>(f).error.kind_name(), "ResponseOmission");
    auto of = co_await a.rr->next_event();
    EXPECT_TRUE(std::holds_alternative<Rr::E::OutboundFailure_>(of));
    // Closing on one side is seen on both.
    EXPECT_TRUE(a.swarm->disconnect_peer_id(b.swarm->local_peer_id()));
    auto closed = std::get<swarm_event::ConnectionClosed>(co_await next_of(*b.swarm, 1));
    // The count is what remains after this close: the single connection is gone, so 0.
    EXPECT_EQ(closed.num_established, 0u);
    a.swarm->shutdown();
    b.swarm->shutdown();
  });
}

TEST(Swarm, DialFailuresAndWrongKey) {
  run([](asio::any_io_executor ex) -> Task<void> {
    std::array<std::uint8_t, 32> k1{}, k2{};
    // One differing byte is enough to make the two keys unequal.
    k2[0] = 1;
    SwarmConfig c1, c2;
    // Garbage after the nonces can stall both sides until the upgrade timeout.
    c1.upgrade_timeout = c2.upgrade_timeout = 1s;
    c1.upgrade.psk = PreSharedKey(k1);
    c2.upgrade.psk = PreSharedKey(k2);
    auto a = co_await make_node(ex, c1);
    auto b = co_await make_node(ex, c2);
    // A different pre-shared key fails the upgrade on both sides.
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{b.swarm->local_peer_id(), {b.addr}}));
    // Each side reports the failure through its own swarm, so a's error and b's error are awaited
    // separately.
    auto err = std::get<swarm_event::OutgoingConnectionError>(co_await next_of(*a.swarm, 4));
    EXPECT_EQ(err.error.kind, DialError::Kind::transport);
    auto in_err = std::get<swarm_event::IncomingConnectionError>(co_await next_of(*b.swarm, 3));
    EXPECT_EQ(in_err.error.kind, ListenError::Kind::transport);
    // Refused at once: own id, no addresses.
    EXPECT_EQ(a.swarm->dial(DialOpts{a.swarm->local_peer_id(), {b.addr}}).error().kind,
              DialError::Kind::local_peer_id);
    EXPECT_EQ(a.swarm->dial(DialOpts{b.swarm->local_peer_id(), {}}).error().kind,
              DialError::Kind::no_addresses);
    // A closed port: the error text names the refusal, for the address it came from.
    auto closed = *Multiaddr::parse("/ip4/127.0.0.1/tcp/1");
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{std::nullopt, {closed}}));
    auto refused = std::get<swarm_event::OutgoingConnectionError>(co_await next_of(*a.swarm, 4));
    // Guards the index below. Each entry pairs an address with its error, and this dial offered a
    // single address.
    CO_ASSERT_TRUE(refused.error.failures.size() == 1u);
    EXPECT_EQ(refused.error.failures[0].first, closed);
    EXPECT_NE(refused.error.text().find("refused"), std::string::npos) << refused.error.text();
    // Not a TCP address at all.
    CO_ASSERT_TRUE(
        a.swarm->dial(DialOpts{std::nullopt, {*Multiaddr::parse("/ip4/127.0.0.1/udp/1/quic-v1")}}));
    // The dial call itself succeeds for this address; the lack of support shows only later, in the
    // event.
    auto unsupported = std::get<swarm_event::OutgoingConnectionError>(co_await next_of(*a.swarm, 4));
    EXPECT_EQ(unsupported.error.failures.at(0).second.kind, TransportError::Kind::not_supported);
    a.swarm->shutdown();
    b.swarm->shutdown();
  });
}

TEST(Swarm, WrongPeerIdAndEstablishedLimit) {
  run([](asio::any_io_executor ex) -> Task<void> {
    SwarmConfig cfg;
    auto a = co_await make_node(ex, cfg);
    SwarmConfig limited;
    limited.limits.max_established_incoming = 1;
    auto b = co_await make_node(ex, limited);
    auto c = co_await make_node(ex, cfg);
    // A freshly generated id that no node here owns. The dial reaches b, which proves its own id
    // instead, and that id is what the error returns in obtained.
    auto other = Keypair::generate().peer_id();
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{other, {b.addr}}));
    auto wrong = std::get<swarm_event::OutgoingConnectionError>(co_await next_of(*a.swarm, 4));
    EXPECT_EQ(wrong.error.kind, DialError::Kind::wrong_peer_id);
    EXPECT_EQ(wrong.error.obtained, b.swarm->local_peer_id());
    // b now admits one inbound connection; the next one is denied.
    CO_ASSERT_TRUE(a.swarm->dial(DialOpts{b.swarm->local_peer_id(), {b.addr}}));
    // a must hold b's only inbound slot before c dials, otherwise either of the two could be the
    // one denied.
    co_await next_of(*a.swarm, 0);
    CO_ASSERT_TRUE(c.swarm->dial(DialOpts{b.swarm->local_peer_id(), {b.addr}}));
    while (true) {
      auto e = co_await b.swarm->next_event();
      if (auto* ie = std::get_if<swarm_event::IncomingConnectionError>(&e)) {
        // Other incoming errors, such as one left by the wrong-id dial, do not end the loop; only
        // a denial does.
        if (ie->error.kind == ListenError::Kind::denied) break;
      }
    }
    a.swarm->shutdown();
    b.swarm->shutdown();
    c.swarm->shutdown();
  });
}

TEST(Swarm, IdleConnectionClosesAfterTimeout) {
  run([](asio::any_io_executor ex) -> Task<void> {
    // Time for both swarms moves only when the test advances this clock. It is declared before the
    // swarms because the config passes them a pointer to it, so it is destroyed after them.
    ManualClock clock;
    SwarmConfig cfg;
    cfg.clock = &clock;
    // These swarms get no behaviours, so no protocol of theirs keeps the connection in use.
    auto a = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), cfg);
    auto b = Swarm::create(ex, Keypair::generate(), TcpTransport::create(ex), cfg);
    b->listen_on(*Multiaddr::parse("/ip4/127.0.0.1/tcp/0"));
    auto addr = std::get<swarm_event::NewListenAddr>(co_await next_of(*b, 5)).address;
    CO_ASSERT_TRUE(a->dial(DialOpts{b->local_peer_id(), {addr}}));
    co_await next_of(*a, 0);
    co_await next_of(*b, 0);
    // Both idle watchers asleep: one second short of the timeout keeps the connection.
    while (clock.sleepers() < 2) co_await Clock::real().sleep_for(1ms);
    // 599 s here and 1 s below add up to the 600 s idle timeout. Advancing before both watchers
    // sleep would start their wait at a later time and shift that sum.
    clock.advance(599s);
    // A pause in real time gives a watcher that woke too early the chance to close the connection
    // before the check.
    co_await Clock::real().sleep_for(20ms);
    EXPECT_TRUE(a->is_connected(b->local_peer_id()));
    clock.advance(1s);
    auto closed = std::get<swarm_event::ConnectionClosed>(co_await next_of(*a, 1));
    EXPECT_EQ(closed.cause, std::optional<std::string>("KeepAliveTimeout"));
    a->shutdown();
    b->shutdown();
  });
}

TEST(TcpTransport, AddressRules) {
  EXPECT_TRUE(tcp_socket_addr(*Multiaddr::parse("/ip4/1.2.3.4/tcp/5")));
  // A name component in front of the IP does not prevent the conversion. The refused cases below
  // lack the TCP port, lack the IP, or carry a second TCP part.
  EXPECT_TRUE(tcp_socket_addr(*Multiaddr::parse("/dns4/x/ip6/::1/tcp/5")));
  EXPECT_FALSE(tcp_socket_addr(*Multiaddr::parse("/ip4/1.2.3.4/udp/5")));
  EXPECT_FALSE(tcp_socket_addr(*Multiaddr::parse("/ip4/1.2.3.4")));
  EXPECT_FALSE(tcp_socket_addr(*Multiaddr::parse("/tcp/5")));
  EXPECT_FALSE(tcp_socket_addr(*Multiaddr::parse("/ip4/1.2.3.4/tcp/5/tcp/6")));
  // The trailing peer id is accepted but has no place in a socket address, so converting back
  // yields only IP and port.
  EXPECT_EQ(tcp_multiaddr(
                *tcp_socket_addr(*Multiaddr::parse("/ip4/1.2.3.4/tcp/5/p2p/"
                                                   "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA")))
                .to_string(),
            "/ip4/1.2.3.4/tcp/5");
}

// The accepted socket of a loopback connection to `port`: bound to it and connected.
int accepted_socket_on(std::uint16_t port) {
  // Descriptors 0 to 2 are the standard streams. Numbers that are closed or are not sockets make
  // getsockname fail and are skipped.
  for (int fd = 3; fd < 4096; ++fd) {
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET) continue;
    // getsockname has overwritten len with the size it used, so it is set again for the second
    // call.
    len = sizeof peer;
    // The listening socket has the same local port but no peer, so getpeername fails on it; the
    // client's socket has the listener's port as its peer port, not its local one.
    if (ntohs(local.sin_port) == port && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0)
      return fd;
  }
  return -1;
}

// With Nagle on, an end that only reads (a server that has answered, a reader giving
// credit) must acknowledge at once, or the peer's next small write waits for the kernel's
// delayed acknowledgement. Linux leaves quick-ack mode once data flows both ways.
TEST(TcpTransport, ANagleSocketAcknowledgesAtOnceAfterEveryRead) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto transport = TcpTransport::create(ex, TcpTransportConfig{});
    std::optional<Multiaddr> addr;
    std::unique_ptr<io::ByteStream> server;
    // The listener reports through this callback, which fills addr and server by reference; the
    // coroutine polls both below.
    auto listened = transport->listen(1, *Multiaddr::parse("/ip4/127.0.0.1/tcp/0"), [&](ListenerId, TransportEvent e) {
      if (auto* a = std::get_if<transport_event::NewAddress>(&e)) addr = a->address;
      if (auto* in = std::get_if<transport_event::Incoming>(&e))
        server = std::move(std::get<std::unique_ptr<io::ByteStream>>(in->connection));
    });
    CO_ASSERT_TRUE(listened);
    asio::steady_timer t(ex);
    // At most 3000 waits of 10 ms, about 30 s. Each wait yields to the executor, without which the
    // callback could not run.
    for (int i = 0; i < 3000 && !addr; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    CO_ASSERT_TRUE(addr);
    auto dialed = co_await transport->dial(*addr, PortUse::fresh);
    CO_ASSERT_TRUE(dialed);
    auto client = std::move(std::get<std::unique_ptr<io::ByteStream>>(*dialed));
    // The dial can complete before the accepting side has delivered its stream, so server needs a
    // wait of its own.
    for (int i = 0; i < 3000 && !server; ++i) {
      t.expires_after(10ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    CO_ASSERT_TRUE(server);
    // ByteStream offers no descriptor here, so the socket is found by its port in order to read
    // its options.
    const int fd = accepted_socket_on(tcp_socket_addr(*addr)->port());
    CO_ASSERT_TRUE(fd >= 0);
    // Request and answer, five times over: the answers put the socket in interactive mode,
    // where an idle kernel would hold each acknowledgement back.
    Bytes one{7}, buf(16);
    for (int round = 0; round < 5; ++round) {
      CO_ASSERT_TRUE(co_await io::write_all(*client, one));
      auto got = co_await server->read_some(buf);
      CO_ASSERT_TRUE(got && *got == 1);
      int quick = 0;
      socklen_t len = sizeof quick;
      // Read right after the server's read and before its answer, so the value shows the mode that
      // the read left behind.
      CO_ASSERT_TRUE(getsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &quick, &len) == 0);
      EXPECT_EQ(quick, 1) << "round " << round;
      CO_ASSERT_TRUE(co_await io::write_all(*server, one));
      got = co_await client->read_some(buf);
      CO_ASSERT_TRUE(got && *got == 1);
    }
    // The callback refers to locals of this coroutine, so the listener is removed while they still
    // exist.
    transport->remove_listener(1);
  });
}

}  // namespace
}  // namespace qb::net::swarm_test
