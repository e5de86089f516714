/*
 * Runs real QUIC transports against each other over loopback UDP, all inside one process. The
 * usual path is to create a transport per keypair, listen on a free port, dial the address that
 * listen returned while the other side accepts, and then exchange data on streams. Detached echo
 * coroutines play the remote side where a test needs replies, and they end once their connection
 * or transport closes. Raw UDP sockets stand in for a peer where a test must send or see exact
 * datagrams. Short timeouts in the config keep the timeout tests quick.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>
#include <vector>

#include "p2p/src/quic/transport.h"
#include "p2p/tests/test_util.h"
#include "p2p/tests/tls_test_util.h"

namespace qb::p2p::quic_connection_test {
namespace {

using testing::run;
using namespace asio::experimental::awaitable_operators;

// Port 0 lets the system pick a free port, so tests must dial the address that listen returns and
// not this one.
const Multiaddr kLoopback = Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1").value();

// Adds the peer id that the dialer then insists on. Dials without it, as in several tests below,
// take whichever identity the listener proves.
Multiaddr with_peer(const Multiaddr& a, const PeerId& id) { return a.with(Protocol::p2p, id.to_bytes()); }

// Owns the stream, so it lives as long as this coroutine. Nothing is sent back until the peer
// closes its write side, so a client that forgets close_write would wait forever for its echo. A
// failed read ends the coroutine without a reply.
Task<void> echo(std::unique_ptr<MuxedStream> st) {
  auto data = co_await io::read_to_end(*st, 64 << 20);
  if (data) {
    co_await io::write_all(*st, *data);
    co_await st->close_write();
  }
}

// Holds the connection by shared_ptr while suspended in accept_stream, and stops when that call
// fails, as it does after a close. Each stream gets its own coroutine, so a long transfer does not
// hold up the others.
Task<void> serve_echo(std::shared_ptr<QuicConnection> c) {
  while (auto s = co_await c->accept_stream())
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*s)), asio::detached);
}

Task<void> accept_and_echo(std::shared_ptr<QuicTransport> t) {
  while (auto c = co_await t->accept())
    asio::co_spawn(co_await asio::this_coro::executor, serve_echo(*c), asio::detached);
}

// The i * 7 part repeats every 256 bytes, so i >> 12 adds one more per 4096-byte block to make
// swapped blocks show. With seed 0, byte 0 is 0 and byte 4096 is 1, since 28672 is a multiple of
// 256.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 12));
  return b;
}

TEST(QuicConnection, DialAuthenticatesBothSidesAndStreamsCarryData) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto ka = Keypair::generate(), kb = Keypair::generate();
    auto a = QuicTransport::create(ex, ka).value();
    auto b = QuicTransport::create(ex, kb).value();
    auto addr = a->listen(kLoopback);
    CO_ASSERT_TRUE(addr);
    EXPECT_NE(addr->components()[1].port().value_or(0), 0);
    // Both halves run together, and the result is a tuple in operand order: the dialer's
    // connection first, the accepted one second.
    auto dial = co_await (b->dial(with_peer(*addr, ka.peer_id())) && a->accept());
    auto& out = std::get<0>(dial);
    auto& in = std::get<1>(dial);
    CO_ASSERT_TRUE(out && in);
    EXPECT_EQ((*out)->remote_peer(), ka.peer_id());
    EXPECT_EQ((*in)->remote_peer(), kb.peer_id());
    EXPECT_TRUE((*out)->dialer());
    EXPECT_FALSE((*in)->dialer());
    asio::co_spawn(ex, serve_echo(*in), asio::detached);

    // Concurrent streams of different sizes; the largest passes the send buffer and
    // stream window several times.
    std::vector<std::size_t> sizes = {1, 1000, 70'000, 3'000'000};
    std::vector<std::unique_ptr<MuxedStream>> streams;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto s = co_await (*out)->open_stream();
      CO_ASSERT_TRUE(s);
      streams.push_back(std::move(*s));
    }
    auto send_all = [&]() -> Task<void> {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        // The stream's index is the pattern's seed, so bytes delivered on the wrong stream would
        // fail the comparison in read_all.
        EXPECT_TRUE(co_await io::write_all(*streams[i], pattern(sizes[i], static_cast<std::uint8_t>(i))));
        EXPECT_TRUE(co_await streams[i]->close_write());
      }
    };
    auto read_all = [&]() -> Task<void> {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto back = co_await io::read_to_end(*streams[i], 64 << 20);
        EXPECT_TRUE(back);
        if (back) {
          EXPECT_EQ(*back, pattern(sizes[i], static_cast<std::uint8_t>(i)));
        }
      }
    };
    co_await (send_all() && read_all());
    streams.clear();

    // Closing one side ends the other's connection, and its accept loop.
    (*out)->close("done");
    co_await (*in)->wait_closed();
    EXPECT_TRUE((*out)->closed());
    a->close();
    b->close();
  });
}

TEST(QuicConnection, StreamLimitHoldsOpenersUntilAStreamCloses) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto ka = Keypair::generate(), kb = Keypair::generate();
    QuicConfig cfg;
    // In QUIC each side limits how many streams its peer may have open, so what holds back b's
    // opener is the limit a grants. Both transports get the same config here.
    cfg.max_concurrent_streams = 2;
    auto a = QuicTransport::create(ex, ka, cfg).value();
    auto b = QuicTransport::create(ex, kb, cfg).value();
    auto addr = a->listen(kLoopback).value();
    asio::co_spawn(ex, accept_and_echo(a), asio::detached);
    auto c = (co_await b->dial(addr)).value();
    auto s1 = (co_await c->open_stream()).value();
    // This stream stays idle but keeps its slot, so only finishing s1 can let the third one open.
    auto s2 = (co_await c->open_stream()).value();
    // The third opens only after one of the first two is done on both sides.
    auto third = [&]() -> Task<void> {
      auto s3 = co_await c->open_stream();
      EXPECT_TRUE(s3);
      if (!s3) co_return;
      EXPECT_TRUE(co_await io::write_all(**s3, to_bytes("three")));
      EXPECT_TRUE(co_await (*s3)->close_write());
      EXPECT_EQ(to_string((co_await io::read_to_end(**s3, 100)).value()), "three");
    };
    // Sends, closes and reads the echo to its end, which finishes s1 in both directions. The s1
    // object is still held until after the join, so it is the finished exchange that frees the
    // slot and not the destructor.
    auto finish_first = [&]() -> Task<void> {
      EXPECT_TRUE(co_await io::write_all(*s1, to_bytes("one")));
      EXPECT_TRUE(co_await s1->close_write());
      EXPECT_EQ(to_string((co_await io::read_to_end(*s1, 100)).value()), "one");
    };
    // These must overlap: third stays suspended in open_stream until finish_first is through, and
    // awaiting it alone would hang.
    co_await (third() && finish_first());
    s1.reset();
    s2.reset();
    c->close("done");
    a->close();
    b->close();
  });
}

TEST(QuicConnection, PeerWhoseCertificateDoesNotMatchIsRefused) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto ka = Keypair::generate(), kb = Keypair::generate(), other = Keypair::generate();
    auto a = QuicTransport::create(ex, ka).value();
    auto addr = a->listen(kLoopback).value();
    auto b = QuicTransport::create(ex, kb).value();

    // Dialing a's address under another peer's id.
    auto wrong = co_await b->dial(with_peer(addr, other.peer_id()));
    CO_ASSERT_TRUE(!wrong);
    EXPECT_NE(wrong.error().text().find("peer id mismatch"), std::string::npos) << wrong.error().text();

    // A listener whose certificate claims a's key but was signed by another host.
    auto forged = testing::certtool_certificate({&ka, &other});
    auto forged_tls = tls::TlsContext::from_certificate(forged).value();
    // f is given no keypair; the identity it presents is whatever the ready-made TLS context
    // holds.
    auto f = QuicTransport::with_tls(ex, forged_tls);
    auto faddr = f->listen(kLoopback).value();
    auto to_forged = co_await b->dial(with_peer(faddr, ka.peer_id()));
    CO_ASSERT_TRUE(!to_forged);
    EXPECT_NE(to_forged.error().text().find("peer certificate refused"), std::string::npos)
        << to_forged.error().text();

    // A dialer presenting the forged certificate is refused by a genuine listener, which
    // admits the next honest dialer as usual.
    auto from_forged = co_await f->dial(with_peer(addr, ka.peer_id()));
    EXPECT_FALSE(from_forged);
    auto honest = co_await (b->dial(addr) && a->accept());
    CO_ASSERT_TRUE(std::get<0>(honest) && std::get<1>(honest));
    // The forged certificate claims a's key, so a refused connection that had still reached the
    // accept queue would show up here under another id than b's.
    EXPECT_EQ((*std::get<1>(honest))->remote_peer(), kb.peer_id());
    a->close();
    b->close();
    f->close();
  });
}

TEST(QuicConnection, ForeignVersionsAndGarbageDoNotDisturbTheListener) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto ka = Keypair::generate(), kb = Keypair::generate();
    auto a = QuicTransport::create(ex, ka).value();
    auto addr = a->listen(kLoopback).value();
    // The raw socket needs the plain UDP endpoint behind the multiaddress.
    auto target = parse_quic_address(addr).value().endpoint;
    quic::Udp::socket raw(ex, quic::Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

    // A draft-29 Initial: long header, version ff00001d, 8-byte ids, padded to 1200.
    Bytes draft(1200, 0);
    // Layout by offset: first byte at 0, version at 1 to 4, destination id length at 5 and id at 6
    // to 13, source id length at 14 and id at 15 to 22. The rest stays zero as padding.
    draft[0] = 0xc0;
    draft[1] = 0xff, draft[2] = 0x00, draft[3] = 0x00, draft[4] = 0x1d;
    draft[5] = 8;
    for (int i = 0; i < 8; ++i) draft[6 + i] = static_cast<std::uint8_t>(i + 1);
    draft[14] = 8;
    for (int i = 0; i < 8; ++i) draft[15 + i] = static_cast<std::uint8_t>(0xa0 + i);
    co_await raw.async_send_to(asio::buffer(draft), target, asio::use_awaitable);
    Bytes reply(1500);
    quic::Udp::endpoint from;
    auto n = co_await raw.async_receive_from(asio::buffer(reply), from, asio::use_awaitable);
    // Version Negotiation: version 0, our ids swapped, then the offered versions: only 1.
    CO_ASSERT_TRUE(n == 1 + 4 + 1 + 8 + 1 + 8 + 4);
    // The 27-byte reply has the same header layout as the packet sent, so the version is at 1 to 4
    // and the single offered version at 23 to 26, right after the second id.
    EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 5), (Bytes{0, 0, 0, 0}));
    // Offset 6 starts the destination id, which must now be the source id we sent, whose first
    // byte is 0xa0.
    EXPECT_EQ(reply[6], 0xa0);
    EXPECT_EQ(Bytes(reply.begin() + 23, reply.begin() + 27), (Bytes{0, 0, 0, 1}));

    // Garbage of every shape is dropped without an answer.
    for (Bytes junk : {Bytes{}, Bytes{0x00}, Bytes(40, 0x41), Bytes(1300, 0xc3), pattern(1200, 9)})
      co_await raw.async_send_to(asio::buffer(junk), target, asio::use_awaitable);

    auto b = QuicTransport::create(ex, kb).value();
    // A full handshake after the junk shows that the listener still reads its socket and admits
    // peers.
    auto ok = co_await (b->dial(addr) && a->accept());
    EXPECT_TRUE(std::get<0>(ok) && std::get<1>(ok));
    a->close();
    b->close();
  });
}

TEST(QuicConnection, HolePunchDatagramsLeaveFromTheListeningPortAndPeersIgnoreThem) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto ka = Keypair::generate(), kb = Keypair::generate();
    auto a = QuicTransport::create(ex, ka).value();
    // A bare UDP socket sees the datagram exactly as it left, payload and source port included.
    quic::Udp::socket raw(ex, quic::Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Multiaddr raw_addr = quic_address(raw.local_endpoint());
    const Bytes payload = pattern(64, 3);
    // Without a listener there is no port worth opening a mapping for.
    EXPECT_FALSE(a->send_hole_punch(raw_addr, payload));
    auto listened = a->listen(kLoopback).value();
    // The listener exists by now, so this refusal is due to the TCP address alone.
    EXPECT_FALSE(a->send_hole_punch(Multiaddr::parse("/ip4/127.0.0.1/tcp/4001").value(), payload));

    CO_ASSERT_TRUE(a->send_hole_punch(raw_addr, payload));
    Bytes got(1500);
    quic::Udp::endpoint from;
    auto n = co_await raw.async_receive_from(asio::buffer(got), from, asio::use_awaitable);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n)), payload);
    // The source must be the listening port: a NAT mapping opened from another port would not lead
    // peers to the listener.
    EXPECT_EQ(from, parse_quic_address(listened).value().endpoint);

    // Punches landing on a peer's socket in the middle of a connection change nothing.
    auto b = QuicTransport::create(ex, kb).value();
    auto b_addr = b->listen(kLoopback).value();
    asio::co_spawn(ex, accept_and_echo(b), asio::detached);
    auto conn = co_await a->dial(with_peer(b_addr, kb.peer_id()));
    CO_ASSERT_TRUE(conn);
    // The punches go to the same address that serves the live connection. Their first bytes are
    // the seeds 0 to 19, none of which has the fixed bit (0x40) that QUIC version 1 packets set.
    for (int i = 0; i < 20; ++i)
      EXPECT_TRUE(a->send_hole_punch(b_addr, pattern(64, static_cast<std::uint8_t>(i))));
    auto st = co_await (*conn)->open_stream();
    CO_ASSERT_TRUE(st);
    const Bytes data = pattern(5000, 1);
    CO_ASSERT_TRUE(co_await io::write_all(**st, data));
    co_await (*st)->close_write();
    auto back = co_await io::read_to_end(**st, 1 << 20);
    CO_ASSERT_TRUE(back);
    EXPECT_EQ(*back, data);
    a->close();
    b->close();
  });
}

TEST(QuicConnection, StreamErrorsReachTheirUsersOnly) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto ka = Keypair::generate(), kb = Keypair::generate();
    auto a = QuicTransport::create(ex, ka).value();
    auto b = QuicTransport::create(ex, kb).value();
    auto addr = a->listen(kLoopback).value();
    auto both = co_await (b->dial(addr) && a->accept());
    auto out = std::move(std::get<0>(both)).value();
    auto in = std::move(*std::get<1>(both));

    // The reader drops its stream after a few bytes: the writer learns it, the
    // connection lives on.
    auto writer = (co_await out->open_stream()).value();
    auto write_much = [&]() -> Task<void> {
      // The size is far beyond what the send buffer and stream window hold, so the write is still
      // pending when the reader leaves. A short write could complete before that and report
      // success.
      auto r = co_await io::write_all(*writer, pattern(8'000'000, 1));
      EXPECT_FALSE(r);
    };
    // The accepted stream is a local, so returning destroys it, and that is the drop the writer
    // must notice.
    auto read_little = [&]() -> Task<void> {
      auto s = co_await in->accept_stream();
      EXPECT_TRUE(s);
      if (!s) co_return;
      Bytes few(10);
      EXPECT_TRUE(co_await io::read_exact(**s, few));
    };
    co_await (write_much() && read_little());

    // A reset stream fails the peer's reads.
    auto doomed = (co_await out->open_stream()).value();
    // A QUIC peer learns of a stream only from a frame on it, so one byte is sent to make
    // accept_stream return.
    EXPECT_TRUE(co_await io::write_all(*doomed, to_bytes("x")));
    auto s = (co_await in->accept_stream()).value();
    Bytes one(1);
    // The byte is read before the reset, because a reset may discard data that has not been
    // delivered yet.
    EXPECT_TRUE(co_await io::read_exact(*s, one));
    doomed->reset();
    auto r = co_await io::read_to_end(*s, 100);
    CO_ASSERT_TRUE(!r);
    EXPECT_EQ(r.error().kind, io::ErrorKind::connection_reset);
    // The reset also ends the stream for the side that called it: later writes there fail.
    EXPECT_FALSE(co_await io::write_all(*doomed, to_bytes("y")));

    // Streams still open and carry data.
    auto fine = (co_await out->open_stream()).value();
    EXPECT_TRUE(co_await io::write_all(*fine, to_bytes("still here")));
    EXPECT_TRUE(co_await fine->close_write());
    auto got = (co_await in->accept_stream()).value();
    EXPECT_EQ(to_string((co_await io::read_to_end(*got, 100)).value()), "still here");
    EXPECT_FALSE(out->closed());
    a->close();
    b->close();
  });
}

TEST(QuicConnection, DialWithoutListenerEndsAtTheHandshakeTimeout) {
  run([](asio::any_io_executor ex) -> Task<void> {
    QuicConfig cfg;
    cfg.handshake_timeout = 300ms;
    auto b = QuicTransport::create(ex, Keypair::generate(), cfg).value();
    // A port that was just free: bound, noted, released.
    std::uint16_t port = 0;
    {
      // The inner scope closes this socket, so nothing listens on the noted port when the dial
      // starts.
      quic::Udp::socket probe(ex, quic::Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      port = probe.local_endpoint().port();
    }
    auto r =
        co_await b->dial(Multiaddr::parse("/ip4/127.0.0.1/udp/" + std::to_string(port) + "/quic-v1").value());
    CO_ASSERT_TRUE(!r);
    // The dial must report its own timeout, even if the system signals that the port is closed.
    EXPECT_NE(r.error().text().find("handshake timed out"), std::string::npos) << r.error().text();
    b->close();
  });
}

TEST(QuicConnection, PathMtuDiscoveryRaisesThePayloadOnlyWhenOn) {
  for (bool on : {true, false}) {
    SCOPED_TRACE(on);
    run([on](asio::any_io_executor ex) -> Task<void> {
      QuicConfig cfg;
      cfg.path_mtu_discovery = on;
      auto a = QuicTransport::create(ex, Keypair::generate(), cfg).value();
      auto b = QuicTransport::create(ex, Keypair::generate(), cfg).value();
      auto addr = a->listen(kLoopback).value();
      asio::co_spawn(ex, accept_and_echo(a), asio::detached);
      auto c = (co_await b->dial(addr)).value();
      // The payload starts at QUIC's minimum; on loopback a first probe may already be
      // acknowledged by the time the dial returns, so with discovery on only the bounds hold.
      auto within_bounds = [&] {
        // With discovery off the payload must be exactly 1200 throughout; with it on, both limits
        // are inclusive.
        if (!on) return c->max_datagram_payload() == 1200u;
        return c->max_datagram_payload() >= 1200u && c->max_datagram_payload() <= cfg.mtu_upper_bound;
      };
      EXPECT_TRUE(within_bounds()) << c->max_datagram_payload();
      // Round trips give the probes their acknowledgements; loopback carries any size.
      // Probes run on their own timers, so a loaded machine may need many more round trips.
      for (int i = 0; i < (on ? 2000 : 200) && c->max_datagram_payload() <= 1400u; ++i) {
        // With discovery on, the loop stops as soon as the payload passes 1400, within 2000
        // rounds. With it off that point is not reached, so all 200 rounds run and each one checks
        // again that the payload has stayed at 1200.
        auto s = (co_await c->open_stream()).value();
        EXPECT_TRUE(co_await io::write_all(*s, pattern(3000, 1)));
        EXPECT_TRUE(co_await s->close_write());
        EXPECT_TRUE(co_await io::read_to_end(*s, 10'000));
        EXPECT_TRUE(within_bounds()) << c->max_datagram_payload();
      }
      // Discovery tries a fixed table of sizes up to the bound (the largest at most 1452).
      if (on) {
        EXPECT_GT(c->max_datagram_payload(), 1400u);
        EXPECT_LE(c->max_datagram_payload(), cfg.mtu_upper_bound);
      } else {
        EXPECT_EQ(c->max_datagram_payload(), 1200u);
      }
      c->close("done");
      a->close();
      b->close();
    });
  }
}

TEST(QuicConnection, SilentConnectionWithoutKeepAliveEndsAtTheIdleTimeout) {
  run([](asio::any_io_executor ex) -> Task<void> {
    QuicConfig cfg;
    cfg.idle_timeout = 300ms;
    // Keep-alive packets count as activity and could hold off the idle timeout this test waits
    // for.
    cfg.keep_alive_interval = Duration::zero();  // off
    auto a = QuicTransport::create(ex, Keypair::generate(), cfg).value();
    auto b = QuicTransport::create(ex, Keypair::generate(), cfg).value();
    auto addr = a->listen(kLoopback).value();
    auto both = co_await (b->dial(addr) && a->accept());
    auto out = std::move(std::get<0>(both)).value();
    auto in = std::move(*std::get<1>(both));
    co_await (out->wait_closed() && in->wait_closed());
    // Both sides give the timeout as their reason, so each ended by its own timer and not through
    // a close sent by the other.
    EXPECT_EQ(out->close_reason(), "idle timeout");
    EXPECT_EQ(in->close_reason(), "idle timeout");
    a->close();
    b->close();
  });
}

TEST(QuicConnection, AddressesParseAndForeignOnesAreRefused) {
  auto id = Keypair::generate().peer_id();
  auto t =
      parse_quic_address(Multiaddr::parse("/ip4/127.0.0.1/udp/4001/quic-v1/p2p/" + id.to_base58()).value());
  ASSERT_TRUE(t);
  EXPECT_EQ(t->endpoint.port(), 4001);
  EXPECT_EQ(t->peer, id);
  auto six = parse_quic_address(Multiaddr::parse("/ip6/::1/udp/9/quic-v1").value());
  ASSERT_TRUE(six);
  EXPECT_TRUE(six->endpoint.address().is_v6());
  // Turning the endpoint back into a multiaddress gives the original text, so the two conversions
  // agree for IPv6.
  EXPECT_EQ(quic_address(six->endpoint).to_string(), "/ip6/::1/udp/9/quic-v1");
  // Each of these is a well-formed multiaddress, so the refusal comes from parse_quic_address:
  // TCP, UDP without QUIC, a name that would need resolving, and a relayed address.
  for (const char* bad : {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/udp/4001",
                          "/dns4/example.com/udp/1/quic-v1", "/ip4/1.2.3.4/udp/1/quic-v1/p2p-circuit"})
    EXPECT_FALSE(parse_quic_address(Multiaddr::parse(bad).value())) << bad;
}

}  // namespace
}  // namespace qb::p2p::quic_connection_test
