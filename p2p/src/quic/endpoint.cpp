#include "p2p/src/quic/endpoint.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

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

// Room for a batch of datagrams read by one system call; a slot holds a whole UDP payload
// (the kernel hands over a run of same-sized datagrams at once, with its segment size).
// The slots' memory is touched only as far as datagrams fill it.
struct QuicEndpoint::ReceiveBuffers {
  static constexpr std::size_t kSlots = 16, kSlotSize = 65536, kControl = 64;
  std::unique_ptr<std::uint8_t[]> data = std::make_unique_for_overwrite<std::uint8_t[]>(kSlots * kSlotSize);
  mmsghdr msgs[kSlots]{};
  iovec iov[kSlots]{};
  sockaddr_storage from[kSlots]{};
  alignas(cmsghdr) std::uint8_t control[kSlots][kControl]{};

  void reset() {
    for (std::size_t i = 0; i < kSlots; ++i) {
      iov[i] = {data.get() + i * kSlotSize, kSlotSize};
      auto& h = msgs[i].msg_hdr;
      h.msg_name = &from[i];
      h.msg_namelen = sizeof from[i];
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = control[i];
      h.msg_controllen = kControl;
      h.msg_flags = 0;
      msgs[i].msg_len = 0;
    }
  }
  // The kernel's segment size of slot i, or its whole length when it holds one datagram.
  std::size_t segment(std::size_t i) const {
    auto& h = msgs[i].msg_hdr;
    for (auto* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) return static_cast<std::size_t>(size);
      }
    }
    return msgs[i].msg_len;
  }
};

QuicEndpoint::QuicEndpoint(asio::any_io_executor strand, std::shared_ptr<const tls::TlsContext> tls,
                           QuicConfig config, bool listening)
    : strand_(strand),
      socket_(strand),
      tls_(std::move(tls)),
      config_(config),
      listening_(listening),
      accept_ready_(strand),
      rx_(std::make_unique<ReceiveBuffers>()) {}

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
  if (!ec) {
    // Runs of datagrams from one sender arrive together; without it, one by one.
    int on = 1;
    (void)::setsockopt(ep->socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
  }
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
  while (!closed_ && socket_.is_open()) {
    if (receive_batch()) {
      // The strand's other work runs between batches.
      co_await asio::post(strand_, asio::use_awaitable);
      continue;
    }
    // Waits by peeking at no bytes, which the reactor tries first and queues under one lock:
    // the socket signals only edges, and a plain readiness wait would miss a datagram that
    // arrived between the last read and the wait, when another thread of the pool took the
    // signal meanwhile.
    std::uint8_t none = 0;
    auto [ec, n] = co_await socket_.async_receive(asio::buffer(&none, 0), quic::Udp::socket::message_peek,
                                                  asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    if (ec == asio::error::operation_aborted || !socket_.is_open()) break;
  }
}

bool QuicEndpoint::receive_batch() {
  auto& rx = *rx_;
  rx.reset();
  int n = ::recvmmsg(socket_.native_handle(), rx.msgs, ReceiveBuffers::kSlots, MSG_DONTWAIT, nullptr);
  if (n < 0) {
    // ICMP errors surface here on Linux; the connections' timers handle loss.
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
  for (int i = 0; i < n; ++i) {
    const auto& h = rx.msgs[i].msg_hdr;
    std::size_t len = rx.msgs[i].msg_len;
    if (len == 0 || (h.msg_flags & MSG_TRUNC) || h.msg_namelen > sizeof(sockaddr_storage)) continue;
    quic::Udp::endpoint from;
    std::memcpy(from.data(), &rx.from[i], h.msg_namelen);
    from.resize(h.msg_namelen);
    std::size_t segment = rx.segment(static_cast<std::size_t>(i));
    const std::uint8_t* base = rx.data.get() + static_cast<std::size_t>(i) * ReceiveBuffers::kSlotSize;
    for (std::size_t off = 0; off < len && !closed_; off += segment)
      handle(ByteSpan(base + off, std::min(segment, len - off)), from);
  }
  // One pump a connection answers the whole batch.
  auto received = std::move(received_);
  received_.clear();
  for (auto& c : received) c->pump();
  received.clear();
  if (received_.empty()) received_ = std::move(received);
  return n > 0;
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
    if (auto conn = it->second.lock()) {
      conn->receive(datagram, quic::Path{local_, from});
      if (std::find(received_.begin(), received_.end(), conn) == received_.end()) received_.push_back(conn);
    }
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
  received_.push_back(conn);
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

void QuicEndpoint::send(ByteSpan datagrams, std::size_t segment, const quic::Udp::endpoint& to) {
  if (!socket_.is_open() || datagrams.empty()) return;
  if (segment == 0 || datagrams.size() <= segment) {
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(datagrams.data(), datagrams.size()), to, 0, ec);
    return;
  }
  if (segmentation_) {
    iovec iov{const_cast<std::uint8_t*>(datagrams.data()), datagrams.size()};
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    msghdr h{};
    h.msg_name = const_cast<sockaddr*>(to.data());
    h.msg_namelen = static_cast<socklen_t>(to.size());
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    auto* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto size = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    if (::sendmsg(socket_.native_handle(), &h, MSG_DONTWAIT) >= 0) return;
    // A full buffer drops the run, as the network would.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    // A device or kernel without segmentation: one datagram a message from now on.
    if (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      segmentation_ = false;
      log::debug(kQuicLog, "UDP segmentation unavailable, sending datagrams one by one");
    }
  }
  send_each(datagrams, segment, to);
}

void QuicEndpoint::send_each(ByteSpan datagrams, std::size_t segment, const quic::Udp::endpoint& to) {
  constexpr std::size_t kMax = 64;
  mmsghdr msgs[kMax]{};
  iovec iov[kMax];
  std::size_t count = 0;
  for (std::size_t off = 0; off < datagrams.size() && count < kMax; off += segment, ++count) {
    iov[count] = {const_cast<std::uint8_t*>(datagrams.data() + off),
                  std::min(segment, datagrams.size() - off)};
    auto& h = msgs[count].msg_hdr;
    h.msg_name = const_cast<sockaddr*>(to.data());
    h.msg_namelen = static_cast<socklen_t>(to.size());
    h.msg_iov = &iov[count];
    h.msg_iovlen = 1;
  }
  for (std::size_t sent = 0; sent < count;) {
    int n =
        ::sendmmsg(socket_.native_handle(), msgs + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // dropped, as the network would
    ++sent;  // this one datagram could not leave (too large for the path, say)
  }
}

void QuicEndpoint::route(ByteSpan cid, const std::weak_ptr<QuicConnection>& conn, bool added) {
  Bytes key(cid.begin(), cid.end());
  if (added)
    by_cid_[key] = conn;
  else
    by_cid_.erase(key);
}

}  // namespace qb::p2p
