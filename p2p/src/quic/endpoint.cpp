#include "p2p/src/quic/endpoint.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/src/log.h"

namespace qb::p2p {

namespace {

// Path-MTU probes only tell the truth when the kernel neither fragments them nor caps them
// at its own idea of the path MTU: don't-fragment, ignoring the kernel's estimate.
void set_dont_fragment(quic::Udp::socket& s, bool v6) {
  int probe = v6 ? IPV6_PMTUDISC_PROBE : IP_PMTUDISC_PROBE;
  int rc = v6 ? ::setsockopt(s.native_handle(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe)
              : ::setsockopt(s.native_handle(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  if (rc != 0) log::debug(kQuicLog, "could not set don't-fragment on a QUIC socket");
}

}  // namespace

QuicEndpoint::QuicEndpoint(asio::any_io_executor strand, std::shared_ptr<const tls::TlsContext> tls,
                           QuicConfig config, bool listening)
    : strand_(strand),
      socket_(strand),
      tls_(std::move(tls)),
      config_(config),
      listening_(listening),
      accept_ready_(strand) {}

QuicEndpoint::~QuicEndpoint() = default;

Result<std::shared_ptr<QuicEndpoint>> QuicEndpoint::bind(asio::any_io_executor strand,
                                                         const quic::Udp::endpoint& local,
                                                         std::shared_ptr<const tls::TlsContext> tls,
                                                         QuicConfig config, bool listening) {
  std::shared_ptr<QuicEndpoint> ep(new QuicEndpoint(strand, std::move(tls), config, listening));
  boost::system::error_code ec;
  ep->socket_.open(local.protocol(), ec);
  if (!ec && local.address().is_v6()) ep->socket_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) ep->socket_.bind(local, ec);
  // Datagrams that find the socket's buffer full are dropped, as the network would.
  if (!ec) ep->socket_.non_blocking(true, ec);
  if (!ec && config.path_mtu_discovery) set_dont_fragment(ep->socket_, local.address().is_v6());
  if (ec)
    return fail("UDP bind " + local.address().to_string() + ":" + std::to_string(local.port()) + ": " +
                ec.message());
  ep->local_ = ep->socket_.local_endpoint(ec);
  if (ec) return fail("UDP local address: " + ec.message());
  asio::co_spawn(strand, ep->receive_loop(), asio::detached);
  return ep;
}

Task<void> QuicEndpoint::receive_loop() {
  auto self = shared_from_this();
  Bytes buf(65536);
  while (!closed_) {
    quic::Udp::endpoint from;
    auto [ec, n] =
        co_await socket_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || !socket_.is_open()) break;
      continue;  // ICMP errors surface here on Linux; the connection's timers handle loss
    }
    if (n == 0) continue;
    handle(ByteSpan(buf.data(), n), from);
  }
}

void QuicEndpoint::handle(ByteSpan datagram, const quic::Udp::endpoint& from) {
  bool negotiate = false;
  auto ids = quic::decode_packet_ids(datagram, negotiate);
  if (!ids) return;
  if (negotiate) {
    // Answering only long headers big enough to be an Initial keeps us from amplifying.
    if (listening_ && ids->long_header && datagram.size() >= 1200)
      send(quic::version_negotiation_packet(*ids), from);
    return;
  }
  if (auto it = by_cid_.find(ids->dcid); it != by_cid_.end()) {
    if (auto conn = it->second.lock()) conn->receive(datagram, quic::Path{local_, from});
    return;
  }
  if (!listening_ || !ids->long_header || !quic::is_acceptable_initial(datagram)) return;
  if (handshaking_.size() >= kMaxPendingIncoming) {
    log::debug(kQuicLog, "refusing a handshake from {}: too many pending", from.address().to_string());
    return;
  }
  auto conn = std::shared_ptr<QuicConnection>(
      new QuicConnection(strand_, shared_from_this(), false, config_.stream_send_buffer));
  quic::Path path{local_, from};
  auto core = quic::QuicCore::server(*conn, *tls_, config_, path, datagram);
  if (!core) {
    log::debug(kQuicLog, "refusing a handshake from {}: {}", from.address().to_string(), core.error().text());
    return;
  }
  conn->core_ = std::move(*core);
  handshaking_.insert(conn);
  conn->receive(datagram, path);
  asio::co_spawn(strand_, admit(conn), asio::detached);
}

Task<void> QuicEndpoint::admit(std::shared_ptr<QuicConnection> conn) {
  auto self = shared_from_this();
  auto r = co_await conn->wait_established();
  handshaking_.erase(conn);
  if (!r) {
    log::info(kQuicLog, "incoming QUIC connection from {} failed: {}",
              conn->remote_endpoint().address().to_string(), r.error().text());
    co_return;
  }
  if (closed_) co_return;
  if (sink_) {
    sink_(std::move(conn));
    co_return;
  }
  accept_queue_.push_back(std::move(conn));
  accept_ready_.notify_all();
}

Task<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::connect(quic::Udp::endpoint remote,
                                                                    std::optional<PeerId> expected) {
  if (closed_) co_return fail("QUIC endpoint closed");
  if (remote.protocol() != local_.protocol()) co_return fail("address family differs from the socket's");
  auto conn = std::shared_ptr<QuicConnection>(
      new QuicConnection(strand_, shared_from_this(), true, config_.stream_send_buffer));
  auto core = quic::QuicCore::client(*conn, *tls_, config_, quic::Path{local_, remote}, std::move(expected));
  if (!core) co_return std::unexpected(core.error());
  conn->core_ = std::move(*core);
  conn->pump();
  auto r = co_await conn->wait_established();
  if (!r) co_return std::unexpected(r.error());
  co_return conn;
}

Task<std::optional<std::shared_ptr<QuicConnection>>> QuicEndpoint::accept() {
  auto self = shared_from_this();
  while (accept_queue_.empty() && !closed_) co_await accept_ready_.wait();
  if (accept_queue_.empty()) co_return std::nullopt;
  auto c = std::move(accept_queue_.front());
  accept_queue_.pop_front();
  co_return c;
}

void QuicEndpoint::close() {
  if (closed_) return;
  closed_ = true;
  std::vector<std::shared_ptr<QuicConnection>> live;
  for (auto& [cid, weak] : by_cid_)
    if (auto c = weak.lock()) live.push_back(c);
  for (auto& c : handshaking_) live.push_back(c);
  for (auto& c : live) c->close("endpoint closed");
  handshaking_.clear();
  accept_queue_.clear();
  boost::system::error_code ec;
  socket_.close(ec);
  accept_ready_.notify_all();
}

void QuicEndpoint::send(ByteSpan datagram, const quic::Udp::endpoint& to) {
  if (!socket_.is_open() || datagram.empty()) return;
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(datagram.data(), datagram.size()), to, 0, ec);
}

void QuicEndpoint::route(ByteSpan cid, const std::weak_ptr<QuicConnection>& conn, bool added) {
  Bytes key(cid.begin(), cid.end());
  if (added)
    by_cid_[key] = conn;
  else
    by_cid_.erase(key);
}

}  // namespace qb::p2p
