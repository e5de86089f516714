// QUIC beside the TCP stack between the same two identities: both connections name the
// same peers and carry streams at once, closing one leaves the other, and a node with
// another pre-shared key fails over TCP yet connects over QUIC, where the key plays no part.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "p2p/src/quic/transport.h"
#include "p2p/src/transport/upgrade.h"
#include "p2p/tests/test_util.h"

namespace qb::p2p::quic_coexistence_test {
namespace {

using testing::run;
using namespace asio::experimental::awaitable_operators;
using Tcp = asio::ip::tcp;

// A TCP socket as a ByteStream, enough for the upgrade.
class TcpStream final : public io::ByteStream {
 public:
  explicit TcpStream(Tcp::socket s) : s_(std::move(s)) {}
  Task<io::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    auto [ec, n] = co_await s_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return io::io_fail(io::ErrorKind::connection_reset, ec.message());
    co_return n;
  }
  Task<io::IoResult<std::size_t>> write_some(ByteSpan data) override {
    auto [ec, n] = co_await s_.async_write_some(asio::buffer(data.data(), data.size()),
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return io::io_fail(io::ErrorKind::broken_pipe, ec.message());
    co_return n;
  }
  Task<io::IoResult<void>> close_write() override {
    boost::system::error_code ec;
    s_.shutdown(Tcp::socket::shutdown_send, ec);
    co_return io::IoResult<void>{};
  }

 private:
  Tcp::socket s_;
};

PreSharedKey psk(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return PreSharedKey(k);
}

// Dials over real TCP on loopback; the dialer's and the listener's ends.
Task<std::pair<std::unique_ptr<io::ByteStream>, std::unique_ptr<io::ByteStream>>> tcp_pair(
    asio::any_io_executor ex) {
  Tcp::acceptor acceptor(ex, Tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Tcp::socket client(ex);
  auto accept = acceptor.async_accept(asio::use_awaitable);
  auto connect = client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  Tcp::socket server = co_await (std::move(accept) && std::move(connect));
  co_return std::pair{std::unique_ptr<io::ByteStream>(std::make_unique<TcpStream>(std::move(client))),
                      std::unique_ptr<io::ByteStream>(std::make_unique<TcpStream>(std::move(server)))};
}

// Writes `text` on a fresh stream of each side's muxer and reads it on the other.
template <class Opener, class Acceptor>
Task<void> exchange(Opener& opener, Acceptor& acceptor, std::string text) {
  auto send = [&]() -> Task<void> {
    auto s = co_await opener.open_stream();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_TRUE(co_await io::write_all(**s, to_bytes(text)));
    EXPECT_TRUE(co_await (*s)->close_write());
    auto back = co_await io::read_to_end(**s, 1 << 20);
    EXPECT_TRUE(back && to_string(*back) == text);
  };
  auto answer = [&]() -> Task<void> {
    auto s = co_await acceptor.accept_stream();
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto got = co_await io::read_to_end(**s, 1 << 20);
    EXPECT_TRUE(got);
    if (!got) co_return;
    EXPECT_TRUE(co_await io::write_all(**s, *got));
    EXPECT_TRUE(co_await (*s)->close_write());
  };
  co_await (send() && answer());
}

TEST(QuicCoexistence, QuicAndTcpConnectionsToOnePeerLiveSideBySide) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto ka = Keypair::generate(), kb = Keypair::generate();
    UpgradeConfig cfg;
    cfg.psk = psk(7);
    auto [tcp_out, tcp_in] = co_await tcp_pair(ex);
    auto up = co_await (upgrade_connection(ex, std::move(tcp_out), kb, cfg, true) &&
                        upgrade_connection(ex, std::move(tcp_in), ka, cfg, false));
    auto& tcp_b = std::get<0>(up);
    auto& tcp_a = std::get<1>(up);
    CO_ASSERT_TRUE(tcp_b && tcp_a);

    auto a = QuicTransport::create(ex, ka).value();
    auto b = QuicTransport::create(ex, kb).value();
    auto addr = a->listen(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1").value()).value();
    auto q = co_await (b->dial(addr.with(Protocol::p2p, ka.peer_id().to_bytes())) && a->accept());
    CO_ASSERT_TRUE(std::get<0>(q) && std::get<1>(q));
    auto quic_b = *std::get<0>(q);
    auto quic_a = *std::get<1>(q);

    // Both kinds name the same peers.
    EXPECT_EQ(tcp_b->peer, quic_b->remote_peer());
    EXPECT_EQ(tcp_a->peer, quic_a->remote_peer());

    // Streams on both at once.
    co_await (exchange(*tcp_b->session, *tcp_a->session, "over tcp") &&
              exchange(*quic_b, *quic_a, "over quic"));

    // Closing the QUIC connection leaves the TCP one working.
    quic_b->close("done with quic");
    co_await quic_a->wait_closed();
    co_await exchange(*tcp_a->session, *tcp_b->session, "tcp still up");
    tcp_b->session->close("done");
    co_await tcp_a->session->wait_closed();
    a->close();
    b->close();
  });
}

TEST(QuicCoexistence, AnotherPreSharedKeyFailsOverTcpButNotOverQuic) {
  run([](asio::any_io_executor ex) -> Task<void> {
    auto ka = Keypair::generate(), kb = Keypair::generate();
    UpgradeConfig mine, theirs;
    mine.psk = psk(7);
    theirs.psk = psk(8);
    auto [tcp_out, tcp_in] = co_await tcp_pair(ex);
    // Garbage after the nonces can leave both sides waiting on a garbage length, which the
    // swarm's upgrade timeout ends; bound the race the same way. Neither side may succeed.
    auto up =
        co_await (upgrade_connection(ex, std::move(tcp_out), kb, theirs, true) ||
                  upgrade_connection(ex, std::move(tcp_in), ka, mine, false) || Clock::real().sleep_for(2s));
    if (up.index() == 0) {
      EXPECT_FALSE(std::get<0>(up));
    } else if (up.index() == 1) {
      EXPECT_FALSE(std::get<1>(up));
    }

    auto a = QuicTransport::create(ex, ka).value();
    auto b = QuicTransport::create(ex, kb).value();
    auto addr = a->listen(Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1").value()).value();
    auto q = co_await (b->dial(addr) && a->accept());
    CO_ASSERT_TRUE(std::get<0>(q) && std::get<1>(q));
    EXPECT_EQ((*std::get<0>(q))->remote_peer(), ka.peer_id());
    a->close();
    b->close();
  });
}

}  // namespace
}  // namespace qb::p2p::quic_coexistence_test
