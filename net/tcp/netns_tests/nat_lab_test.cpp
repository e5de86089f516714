// The lab's NATs behave as their kinds say, shown with plain sockets on the hosts: a TCP
// simultaneous open between the two private hosts gets through cone NATs when each side
// dials from the port the other side was told about, and not otherwise.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "net/tcp/netns_tests/lab_world.h"

namespace qb::net::lab::nat_lab_test {
namespace {

using boost::asio::ip::tcp;
using namespace qb::p2p;

constexpr std::uint16_t kPunchPort = 41000;
constexpr std::uint16_t kServerPort = 42000;

// Sockets the test opened on a host; created, used and closed on that host's thread.
using Sockets = std::shared_ptr<std::vector<tcp::socket>>;

// A socket, bound to `port` with address and port reuse when one is given, connected to
// `to`; its local and remote endpoints, or the error.
Task<std::expected<std::size_t, std::string>> connect_from(Sockets held, std::optional<std::uint16_t> port,
                                                           tcp::endpoint to) {
  tcp::socket s(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (port && !ec) {
    s.set_option(tcp::socket::reuse_address(true), ec);
    int on = 1;
    if (!ec && ::setsockopt(s.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      co_return std::unexpected(std::string("SO_REUSEPORT failed"));
    if (!ec) s.bind(tcp::endpoint(tcp::v4(), *port), ec);
  }
  if (!ec) co_await s.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  held->push_back(std::move(s));
  co_return held->size() - 1;
}

// Accepts `count` connections and returns their remote endpoints: what the server sees.
Task<std::vector<tcp::endpoint>> observe(Sockets held, tcp::endpoint at, int count) {
  tcp::acceptor acceptor(co_await asio::this_coro::executor, at);
  std::vector<tcp::endpoint> seen;
  for (int i = 0; i < count; ++i) {
    auto s = co_await acceptor.async_accept(asio::use_awaitable);
    seen.push_back(s.remote_endpoint());
    held->push_back(std::move(s));
  }
  co_return seen;
}

TEST(NatLab, TcpSimultaneousOpenGetsThroughConesFromTheObservedPortOnly) {
  struct Case {
    const char* what;
    NatKind kind;
    bool from_observed_port;
    bool connects;
  };
  const Case cases[] = {
      {"cone NATs, each side dialing from the port the other was told", NatKind::endpoint_independent, true,
       true},
      {"cone NATs, each side dialing from a fresh port", NatKind::endpoint_independent, false, false},
      {"symmetric NATs, each side dialing from the port the other was told", NatKind::symmetric, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = make_world({c.kind, c.kind, {}});
    ASSERT_TRUE(w);
    auto server = LabPeer::start(w->lab->host("server"), PeerConfig{});
    ASSERT_TRUE(server) << server.error();
    LabPeer& s = **server;
    Sockets at_server = std::make_shared<std::vector<tcp::socket>>();
    Sockets at_a = std::make_shared<std::vector<tcp::socket>>(),
            at_b = std::make_shared<std::vector<tcp::socket>>();
    const tcp::endpoint server_ep(boost::asio::ip::make_address_v4(w->lab->host("server").address),
                                  kServerPort);

    // Each private host tells the public server who it is; the server sees its NAT mapping.
    auto observed = s.spawn<std::vector<tcp::endpoint>>(
        [at_server, server_ep](Node&) { return observe(at_server, server_ep, 2); }, 20s);
    std::optional<std::uint16_t> port;
    if (c.from_observed_port) port = kPunchPort;
    for (auto [peer, held] : {std::pair{w->a.get(), at_a}, std::pair{w->b.get(), at_b}}) {
      bool connected = false;
      for (int attempt = 0; attempt < 50 && !connected; ++attempt) {  // until the acceptor listens
        auto r = peer->call<std::expected<std::size_t, std::string>>(
            [held, port, server_ep](Node&) { return connect_from(held, port, server_ep); }, 10s);
        connected = r && *r;
        if (!connected) std::this_thread::sleep_for(100ms);
      }
      ASSERT_TRUE(connected) << peer->name() << " could not reach the server";
    }
    auto seen = LabPeer::settle(std::move(observed), 20s);
    ASSERT_TRUE(seen && seen->size() == 2);
    // The server answers in the order it accepted: tell each side the other's mapping.
    const std::string nat_a = w->nat_of(*w->a).public_address;
    tcp::endpoint a_seen = (*seen)[0], b_seen = (*seen)[1];
    if (b_seen.address().to_string() == nat_a) std::swap(a_seen, b_seen);
    ASSERT_EQ(a_seen.address().to_string(), nat_a);

    // Both dial at once, each towards the other's mapping, and say who they are.
    auto punch = [&](LabPeer& peer, Sockets held, tcp::endpoint to) {
      return peer.spawn<std::string>(
          [held, port, to, name = peer.name()](Node&) -> Task<std::string> {
            auto r = co_await connect_from(held, port, to);
            if (!r) co_return "error: " + r.error();
            auto& sock = (*held)[*r];
            boost::system::error_code ec;
            co_await asio::async_write(sock, asio::buffer(name),
                                       asio::redirect_error(asio::use_awaitable, ec));
            char buf[16] = {};
            std::size_t n = co_await sock.async_read_some(asio::buffer(buf),
                                                          asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return "error: " + ec.message();
            co_return std::string(buf, n);
          },
          8s);
    };
    auto from_a = punch(*w->a, at_a, b_seen);
    auto from_b = punch(*w->b, at_b, a_seen);
    auto heard_by_a = LabPeer::settle(std::move(from_a), 8s);
    auto heard_by_b = LabPeer::settle(std::move(from_b), 8s);
    if (c.connects) {
      EXPECT_EQ(heard_by_a.value_or("timeout"), "b");
      EXPECT_EQ(heard_by_b.value_or("timeout"), "a");
    } else {
      EXPECT_NE(heard_by_a.value_or("timeout"), "b");
      EXPECT_NE(heard_by_b.value_or("timeout"), "a");
    }
    for (auto [peer, held] :
         {std::pair{w->a.get(), at_a}, std::pair{w->b.get(), at_b}, std::pair{&s, at_server}})
      peer->on_node([held](Node&) { held->clear(); });
  }
}

}  // namespace
}  // namespace qb::net::lab::nat_lab_test
