// QuillBeam's TCP transport: sockets configured from TcpTransportConfig, listeners that
// follow the machine's interfaces when bound to an unspecified IP, a heartbeat line per 500
// polls of a listener, and dials that never bind to a listening port. Created for one swarm
// and used only on that swarm's strand.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <optional>

#include "base/src/clock.h"
#include "p2p/src/swarm/transport.h"

namespace qb::net {

struct TcpTransportConfig {
  std::optional<std::uint32_t> ttl;
  std::optional<Duration> keepalive = 30s;
  std::uint32_t backlog = 1024;
  std::optional<bool> nodelay = false;
  // How often a listener on an unspecified IP re-reads the interface addresses.
  Duration interface_poll = 10s;
  Clock* clock = &Clock::real();
};

// The socket address of a TCP multiaddress (read from its end, a trailing /p2p skipped);
// none for any other arrangement.
std::optional<boost::asio::ip::tcp::endpoint> tcp_socket_addr(const p2p::Multiaddr& addr);
p2p::Multiaddr tcp_multiaddr(const boost::asio::ip::tcp::endpoint& ep);

// Wraps a connected socket as a byte stream (close_write shuts down our direction). With
// `nagle`, every read asks the kernel to acknowledge at once.
std::unique_ptr<io::ByteStream> socket_stream(boost::asio::ip::tcp::socket socket, bool nagle = false);

class TcpTransport final : public p2p::Transport, public std::enable_shared_from_this<TcpTransport> {
 public:
  static std::shared_ptr<TcpTransport> create(asio::any_io_executor strand, TcpTransportConfig config = {});
  std::expected<void, p2p::TransportError> listen(p2p::ListenerId id, const p2p::Multiaddr& addr,
                                                  ListenerSink sink) override;
  bool remove_listener(p2p::ListenerId id) override;
  Task<p2p::DialResult> dial(const p2p::Multiaddr& addr, p2p::PortUse port_use) override;

  struct Listener;

 private:
  TcpTransport(asio::any_io_executor strand, TcpTransportConfig config) : strand_(strand), config_(config) {}
  Task<void> accept_loop(std::shared_ptr<Listener> l);
  Task<void> watch_interfaces(std::shared_ptr<Listener> l);
  asio::any_io_executor strand_;
  bool nagle() const { return !config_.nodelay.value_or(false); }
  TcpTransportConfig config_;
  std::map<p2p::ListenerId, std::shared_ptr<Listener>> listeners_;
};

}  // namespace qb::net
