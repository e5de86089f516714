/*
 * Carries byte streams over TCP for the p2p layer: it turns multiaddresses into sockets, and
 * accepted or dialed sockets into io::ByteStream objects. A listen call binds a socket and starts
 * an accept loop, plus an interface watcher for wildcard addresses; both report through the
 * listener's sink. These coroutines share one Listener, and its closed flag with closed_signal is
 * what ends them after removal. Dialing shares the option setup in make_socket but keeps no state
 * in the transport. Sockets, coroutines and posted events are all tied to strand_, and the shared
 * Listener fields have no lock of their own.
 */
#include "net/tcp/src/tcp_transport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "base/src/log.h"
#include "p2p/src/core/notify.h"

namespace qb::net {

using boost::asio::ip::tcp;
using p2p::Multiaddr;
using p2p::Protocol;
using p2p::TransportError;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr const char* kLog = "libp2p_tcp";

std::string endpoint_text(const tcp::endpoint& ep) {
  std::string ip = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
}

TransportError sys_error(const boost::system::error_code& ec) {
  return {TransportError::Kind::io, ec.message()};
}

TransportError not_supported(const Multiaddr& a) {
  return {TransportError::Kind::not_supported, a.to_string()};
}

// Owns a connected socket and presents it as a ByteStream. Reads and writes may be partial, so
// callers must go by the returned count.
class SocketStream final : public io::ByteStream {
 public:
  SocketStream(tcp::socket s, bool quick_ack) : socket_(std::move(s)), quick_ack_(quick_ack) {}
  Task<io::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    boost::system::error_code ec;
    std::size_t n = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    // End of stream is a normal result of 0 bytes, not an error; it has to be tested before the
    // general error branch.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return io::io_fail(kind(ec), ec.message());
    if (quick_ack_) ack_promptly();
    co_return n;
  }
  Task<io::IoResult<std::size_t>> write_some(ByteSpan data) override {
    boost::system::error_code ec;
    std::size_t n = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return io::io_fail(kind(ec), ec.message());
    co_return n;
  }
  Task<io::IoResult<void>> close_write() override {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    // A socket that is no longer connected has no sending side left to shut down, so this case
    // counts as success.
    if (ec && ec != asio::error::not_connected) co_return io::io_fail(kind(ec), ec.message());
    co_return io::IoResult<void>{};
  }

 private:
  static io::ErrorKind kind(const boost::system::error_code& ec) {
    if (ec == asio::error::connection_reset) return io::ErrorKind::connection_reset;
    if (ec == asio::error::broken_pipe) return io::ErrorKind::broken_pipe;
    if (ec == asio::error::timed_out) return io::ErrorKind::timed_out;
    return io::ErrorKind::other;
  }
  // With Nagle on, a small segment waits until the one before it is acknowledged. When this
  // end has nothing to send back (a reader giving credit, a server that has answered), the
  // kernel holds that acknowledgement for up to 40 ms, and the peer's next request waits
  // with it. Linux drops quick-ack mode once data flows both ways, so it is asked again
  // after every read.
  void ack_promptly() {
#ifdef TCP_QUICKACK
    int on = 1;
    // One refusal clears the flag, which spares later reads a system call that would fail again.
    if (setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on) != 0) quick_ack_ = false;
#endif
  }

  tcp::socket socket_;
  bool quick_ack_;
};

// Creates a socket in the documented order of options; the caller owns the descriptor.
std::expected<int, boost::system::error_code> make_socket(const tcp::endpoint& ep,
                                                          const TcpTransportConfig& c, bool reuse_addr) {
  // Reads errno, so it must be called directly after the failing system call.
  auto err = [] {
    return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  };
  int family = ep.address().is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return err();
  auto fail_close = [&] {
    // errno is saved before close(), which may overwrite it.
    auto e = boost::system::error_code(errno, boost::system::system_category());
    ::close(fd);
    return std::unexpected(e);
  };
  int on = 1;
  // Keeps an IPv6 wildcard listener off IPv4 traffic. That matches watch_interfaces, which
  // announces addresses of the listener's own family only.
  if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
    return fail_close();
  if (c.ttl) {
    int ttl = static_cast<int>(*c.ttl);
    if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return fail_close();
  }
  // Three states: unset leaves the system default, true turns Nagle off, false turns it on
  // explicitly.
  if (c.nodelay) {
    int v = *c.nodelay ? 1 : 0;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return fail_close();
  }
  if (c.keepalive) {
    // Linux's counterpart of the keep-alive values: idle time in whole seconds, capped.
    auto ms = std::min<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(*c.keepalive).count(), 4'294'967'295);
    // Division drops the fraction and the floor of 1 avoids an idle time of zero: 2500 ms gives 2
    // s, 300 ms gives 0 and is raised to 1 s.
    int idle = static_cast<int>(std::max<std::int64_t>(1, ms / 1000));
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return fail_close();
    if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return fail_close();
  }
  // Listeners always ask for this; dial asks only when its port use is reuse.
  if (reuse_addr && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail_close();
  return fd;
}

// Lists the addresses of one family on this machine's interfaces. The list is empty when
// getifaddrs fails.
std::vector<boost::asio::ip::address> interface_addresses(bool v6) {
  std::vector<boost::asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // getifaddrs may return entries without an address, so the pointer is checked before its
    // family is read.
    if (!i->ifa_addr) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      out.push_back(boost::asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      // The scope id is kept because a link-local IPv6 address is ambiguous without its interface.
      out.push_back(boost::asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

// State of one listening socket. It is shared by the listeners_ map, the running coroutines and
// posted handlers, so it outlives its removal from the map until the last of them lets go. Code
// that resumes after a wait must look at closed before using the acceptor again.
struct TcpTransport::Listener {
  Listener(asio::any_io_executor ex) : acceptor(ex), closed_signal(ex) {}
  p2p::ListenerId id;
  tcp::acceptor acceptor;
  tcp::endpoint listen_addr;
  bool watch_interfaces = false;
  bool closed = false;
  std::uint64_t poll_count = 0;
  // Counts the polls that found no connection waiting; used only in the heartbeat log.
  std::uint64_t accept_pending = 0;
  // The addresses last announced to the sink, against which watch_interfaces compares the next
  // poll.
  std::set<Multiaddr> reported;
  ListenerSink sink;
  p2p::Notify closed_signal;
};

// Reads the address from its end: one trailing p2p part is dropped, then the last two parts must
// be an IP and tcp. For /ip4/A/tcp/80/p2p/X, end goes from 3 to 2, leaving tcp at index 1 and ip4
// at index 0. Names that would need resolving, and addresses with another protocol after tcp, give
// nullopt.
std::optional<tcp::endpoint> tcp_socket_addr(const Multiaddr& addr) {
  const auto& c = addr.components();
  std::size_t end = c.size();
  if (end > 0 && c[end - 1].protocol == Protocol::p2p) --end;
  if (end < 2 || c[end - 1].protocol != Protocol::tcp) return std::nullopt;
  const auto& ip = c[end - 2];
  auto port = *c[end - 1].port();
  if (ip.protocol == Protocol::ip4) {
    boost::asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), ip.value.data(), 4);
    return tcp::endpoint(boost::asio::ip::address_v4(b), port);
  }
  if (ip.protocol == Protocol::ip6) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip.value.data(), 16);
    return tcp::endpoint(boost::asio::ip::address_v6(b), port);
  }
  return std::nullopt;
}

Multiaddr tcp_multiaddr(const tcp::endpoint& ep) {
  auto a = ep.address();
  // An IPv4 address wrapped in IPv6 (::ffff:a.b.c.d) is reported as plain ip4, so one peer address
  // does not appear in two forms.
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  return Multiaddr::ip_tcp(a.to_string(), ep.port());
}

std::unique_ptr<io::ByteStream> socket_stream(tcp::socket socket, bool nagle) {
  // The nagle flag becomes the stream's quick_ack: prompt acknowledgements are requested only for
  // streams created with nagle set.
  return std::make_unique<SocketStream>(std::move(socket), nagle);
}

// The object must live in a shared_ptr because the coroutines call shared_from_this().
std::shared_ptr<TcpTransport> TcpTransport::create(asio::any_io_executor strand, TcpTransportConfig config) {
  return std::shared_ptr<TcpTransport>(new TcpTransport(strand, config));
}

// Binds and listens before returning, so those failures come back as the result and nothing is
// registered. Addresses and connections arrive later through the sink.
std::expected<void, TransportError> TcpTransport::listen(p2p::ListenerId id, const Multiaddr& addr,
                                                         ListenerSink sink) {
  auto ep = tcp_socket_addr(addr);
  if (!ep) return std::unexpected(not_supported(addr));
  log::debug(kLog, "listening on {}", endpoint_text(*ep));
  auto fd = make_socket(*ep, config_, true);
  if (!fd) return std::unexpected(sys_error(fd.error()));
  auto l = std::make_shared<Listener>(strand_);
  l->id = id;
  l->sink = std::move(sink);
  boost::system::error_code ec;
  // Ownership of the descriptor passes to the acceptor here. Only when assign fails must it be
  // closed by hand; closing it after a later failure would close it twice.
  l->acceptor.assign(ep->protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    return std::unexpected(sys_error(ec));
  }
  l->acceptor.bind(*ep, ec);
  if (!ec) l->acceptor.listen(static_cast<int>(config_.backlog), ec);
  // accept_loop calls the synchronous accept and relies on would_block when nothing is queued; a
  // blocking acceptor would stall the whole strand.
  if (!ec) l->acceptor.non_blocking(true, ec);
  // Read back from the socket because a requested port 0 has been replaced by the port the system
  // chose.
  if (!ec) l->listen_addr = l->acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(sys_error(ec));  // the acceptor closes the socket
  log::debug(kLog, "TCP listener bound and listening local_addr={} backlog={}", endpoint_text(l->listen_addr),
             config_.backlog);
  listeners_[id] = l;
  // A wildcard address is not dialable, so the watcher announces the concrete interface addresses
  // instead.
  if (ep->address().is_unspecified()) {
    l->watch_interfaces = true;
    asio::co_spawn(strand_, watch_interfaces(l), asio::detached);
  } else {
    auto a = tcp_multiaddr(l->listen_addr);
    l->reported.insert(a);
    // Posted so that the sink is not called from inside listen(). The listener may be removed
    // before the handler runs, hence the check of closed.
    asio::post(strand_, [l, a] {
      if (!l->closed) l->sink(l->id, p2p::transport_event::NewAddress{a});
    });
  }
  asio::co_spawn(strand_, accept_loop(l), asio::detached);
  return {};
}

// Polls the interfaces and reports the difference from the previous poll. The first pass finds
// reported empty and announces everything; later, going from {A, B} to {B, C} yields NewAddress
// for C and AddressExpired for A.
Task<void> TcpTransport::watch_interfaces(std::shared_ptr<Listener> l) {
  auto self = shared_from_this();
  while (!l->closed) {
    std::set<Multiaddr> now;
    for (const auto& ip : interface_addresses(l->listen_addr.address().is_v6()))
      now.insert(tcp_multiaddr(tcp::endpoint(ip, l->listen_addr.port())));
    for (const auto& a : now)
      if (!l->reported.contains(a)) {
        log::debug(kLog, "New listen address address={}", a.to_string());
        l->sink(l->id, p2p::transport_event::NewAddress{a});
      }
    for (const auto& a : l->reported)
      if (!now.contains(a)) {
        log::debug(kLog, "Expired listen address address={}", a.to_string());
        l->sink(l->id, p2p::transport_event::AddressExpired{a});
      }
    l->reported = std::move(now);
    // Whichever finishes first ends the wait, so removal does not have to sit out the poll
    // interval.
    co_await (config_.clock->sleep_for(config_.interface_poll) || l->closed_signal.wait());
  }
}

// Tries to accept first and waits for readiness only when the queue is empty, so a burst of
// connections is drained without a wait between them. The connection goes to the sink together
// with both of its endpoints.
Task<void> TcpTransport::accept_loop(std::shared_ptr<Listener> l) {
  auto self = shared_from_this();
  bool paused = false;
  while (!l->closed) {
    // One pass of this loop is one poll of the listener.
    if (++l->poll_count % 500 == 0)
      log::info(kLog, "TCP listener heartbeat listen_addr={} poll_count={} accept_pending={}",
                endpoint_text(l->listen_addr), l->poll_count, l->accept_pending);
    // The pass after a failure only waits. Without this, a lasting error such as running out of
    // descriptors would spin and flood the sink with Error events.
    if (paused) {
      paused = false;
      co_await (config_.clock->sleep_for(100ms) || l->closed_signal.wait());
      continue;
    }
    boost::system::error_code ec;
    tcp::socket s(strand_);
    l->acceptor.accept(s, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ++l->accept_pending;
      co_await l->acceptor.async_wait(tcp::acceptor::wait_read,
                                      asio::redirect_error(asio::use_awaitable, ec));
      // The result of the wait is not examined: the next pass either sees closed or learns the
      // state from accept itself.
      continue;
    }
    if (ec) {
      if (l->closed) break;
      log::warn(kLog, "TCP accept failed error={}", ec.message());
      l->sink(l->id, p2p::transport_event::Error{ec.message()});
      paused = true;
      continue;
    }
    auto remote = s.remote_endpoint(ec);
    // The peer can be gone before it is looked at. That concerns this connection alone, so it is
    // dropped without an event or a pause.
    if (ec) continue;
    log::info(kLog, "TCP accept produced inbound stream remote_addr={}", endpoint_text(remote));
    auto local = s.local_endpoint(ec);
    if (ec) {
      log::warn(kLog, "TCP accept failed error={}", ec.message());
      l->sink(l->id, p2p::transport_event::Error{ec.message()});
      paused = true;
      continue;
    }
    // The error is not checked, so a connection is still delivered when the option cannot be set.
    if (config_.nodelay) s.set_option(tcp::no_delay(*config_.nodelay), ec);
    log::debug(kLog, "Incoming connection from remote at local remote_address={} local_address={}",
               endpoint_text(remote), endpoint_text(local));
    l->sink(l->id, p2p::transport_event::Incoming{socket_stream(std::move(s), nagle()), tcp_multiaddr(local),
                                                  tcp_multiaddr(remote)});
  }
}

// Returns false for an unknown or already removed id.
bool TcpTransport::remove_listener(p2p::ListenerId id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return false;
  auto l = it->second;
  listeners_.erase(it);
  // Set before the acceptor is closed and the signal is raised, so that both coroutines find it
  // true when they wake and leave their loops.
  l->closed = true;
  boost::system::error_code ec;
  l->acceptor.close(ec);
  l->closed_signal.notify_all();
  // Posted rather than called directly, so the sink is not entered from within this call; the
  // captured pointer keeps the listener alive until then.
  asio::post(strand_, [l] { l->sink(l->id, p2p::transport_event::Closed{}); });
  return true;
}

// Connects and wraps the socket. Port 0 and wildcard addresses name no destination and are refused
// as not supported before a socket is made. addr is a reference, but it is read only before the
// connect suspends.
Task<p2p::DialResult> TcpTransport::dial(const Multiaddr& addr, p2p::PortUse port_use) {
  auto self = shared_from_this();
  auto ep = tcp_socket_addr(addr);
  if (!ep || ep->port() == 0 || ep->address().is_unspecified())
    co_return std::unexpected(not_supported(addr));
  log::debug(kLog, "dialing address address={}", endpoint_text(*ep));
  // Never bound before connecting: the system picks the local port, even with port reuse.
  auto fd = make_socket(*ep, config_, port_use == p2p::PortUse::reuse);
  if (!fd) co_return std::unexpected(sys_error(fd.error()));
  tcp::socket s(strand_);
  boost::system::error_code ec;
  s.assign(ep->protocol(), *fd, ec);
  if (ec) {
    ::close(*fd);
    co_return std::unexpected(sys_error(ec));
  }
  co_await s.async_connect(*ep, asio::redirect_error(asio::use_awaitable, ec));
  // The socket object owns the descriptor by now, so returning closes it.
  if (ec) co_return std::unexpected(sys_error(ec));
  co_return socket_stream(std::move(s), nagle());
}

}  // namespace qb::net
