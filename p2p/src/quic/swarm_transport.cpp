/*
 * Adapts a QuicTransport to the swarm's transport interface, which works with listener ids and
 * event sinks. listen() binds through the inner transport and files a shared Listener record under
 * its id. Incoming connections then come back through on_incoming(), which looks the id up again
 * before using the sink. A listener bound to an unspecified IP also gets a coroutine that compares
 * the machine's addresses with the set last reported, until the record is marked closed. Queued
 * events and that coroutine hold the record itself, so its `closed` flag tells them of a removal
 * after the map entry is gone.
 */
#include "p2p/src/quic/swarm_transport.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "base/src/log.h"

namespace qb::p2p {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

TransportError not_supported(const Multiaddr& addr) {
  return TransportError{TransportError::Kind::not_supported, addr.to_string()};
}

// The machine's addresses of one family; IPv6 link-local ones are left out, since an
// address without its interface cannot be dialed.
std::vector<asio::ip::address> interface_addresses(bool v6) {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    // An interface may come without an address, so the pointer is tested before its family is
    // read.
    if (!i->ifa_addr) continue;
    if (!v6 && i->ifa_addr->sa_family == AF_INET) {
      auto* sa = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      // The socket structure holds network byte order, while address_v4 takes a host-order
      // integer. The IPv6 branch copies raw bytes and needs no swap.
      out.push_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (v6 && i->ifa_addr->sa_family == AF_INET6) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      asio::ip::address_v6 a(b);
      if (!a.is_link_local()) out.push_back(a);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

struct QuicSwarmTransport::Listener {
  explicit Listener(asio::any_io_executor ex) : closed_signal(ex) {}
  ListenerId id = 0;
  Multiaddr bound;  // as the socket is bound, with the port the system chose
  quic::Udp::endpoint local;
  ListenerSink sink;
  // The addresses the sink knows at present; each poll of watch_interfaces() is compared with this
  // set and then replaces it.
  std::set<Multiaddr> reported;
  bool closed = false;
  Notify closed_signal;
};

QuicSwarmTransport::QuicSwarmTransport(asio::any_io_executor strand, std::shared_ptr<QuicTransport> quic,
                                       QuicSwarmTransportConfig config)
    : strand_(strand), quic_(std::move(quic)), config_(config) {}

QuicSwarmTransport::~QuicSwarmTransport() {
  for (auto& [id, l] : listeners_) {
    // A NewAddress event still queued on the strand owns its record and tests this flag, so it is
    // dropped even after the transport is gone.
    l->closed = true;
    l->closed_signal.notify_all();
  }
  quic_->close();
}

Result<std::shared_ptr<QuicSwarmTransport>> QuicSwarmTransport::create(asio::any_io_executor strand,
                                                                       const Keypair& identity,
                                                                       QuicSwarmTransportConfig config) {
  auto quic = QuicTransport::create(strand, identity, config.quic);
  if (!quic) return std::unexpected(quic.error());
  return std::shared_ptr<QuicSwarmTransport>(new QuicSwarmTransport(strand, std::move(*quic), config));
}

std::expected<void, TransportError> QuicSwarmTransport::listen(ListenerId id, const Multiaddr& addr,
                                                               ListenerSink sink) {
  auto target = parse_quic_address(addr);
  if (!target || target->peer) return std::unexpected(not_supported(addr));
  std::weak_ptr<QuicSwarmTransport> weak = weak_from_this();
  // A strong reference here would form a cycle, since this object owns quic_ and the callback is
  // kept below it.
  auto bound = quic_->listen(addr, [weak, id](std::shared_ptr<QuicConnection> c) {
    if (auto self = weak.lock()) self->on_incoming(id, std::move(c));
  });
  if (!bound) return std::unexpected(TransportError{TransportError::Kind::io, bound.error().text()});
  auto l = std::make_shared<Listener>(strand_);
  l->id = id;
  l->bound = *bound;
  // `bound` was built by quic_address(), whose form parse_quic_address() reads back, hence no
  // check of the result.
  l->local = parse_quic_address(*bound)->endpoint;
  l->sink = std::move(sink);
  listeners_[id] = l;
  log::debug(kQuicLog, "QUIC listener on {}", bound->to_string());
  if (l->local.address().is_unspecified()) {
    asio::co_spawn(strand_, watch_interfaces(l), asio::detached);
  } else {
    l->reported.insert(l->bound);
    asio::post(strand_, [l] {
      // The listener may be removed before this runs, and no address may be announced after that.
      if (!l->closed) l->sink(l->id, transport_event::NewAddress{l->bound});
    });
  }
  return {};
}

Task<void> QuicSwarmTransport::watch_interfaces(std::shared_ptr<Listener> l) {
  auto self = shared_from_this();
  // The first addresses too are reported after listen() has returned.
  co_await asio::post(strand_, asio::use_awaitable);
  while (!l->closed) {
    std::set<Multiaddr> now;
    for (const auto& ip : interface_addresses(l->local.address().is_v6()))
      now.insert(quic_address(quic::Udp::endpoint(ip, l->local.port())));
    // With A and B reported and B and C present now, C is announced, A expires and B causes no
    // event.
    for (const auto& a : now)
      if (!l->reported.contains(a)) l->sink(l->id, transport_event::NewAddress{a});
    for (const auto& a : l->reported)
      if (!now.contains(a)) l->sink(l->id, transport_event::AddressExpired{a});
    l->reported = std::move(now);
    // Whichever wait ends first cancels the other, so removing the listener wakes the loop at once
    // instead of at the next poll.
    co_await (config_.clock->sleep_for(config_.interface_poll) || l->closed_signal.wait());
  }
}

void QuicSwarmTransport::on_incoming(ListenerId id, std::shared_ptr<QuicConnection> conn) {
  auto it = listeners_.find(id);
  if (it == listeners_.end() || it->second->closed) {
    conn->close("listener closed");
    return;
  }
  auto& l = *it->second;
  // Read before the event is built, because building it moves `conn` away.
  auto remote = quic_address(conn->remote_endpoint());
  l.sink(l.id, transport_event::Incoming{std::shared_ptr<StreamMuxer>(std::move(conn)), l.bound, remote});
}

bool QuicSwarmTransport::remove_listener(ListenerId id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return false;
  auto l = it->second;
  // Erased before the socket closes, so a connection delivered from here on finds no entry in
  // on_incoming() and is closed. `l` keeps the record alive for the event below.
  listeners_.erase(it);
  l->closed = true;
  l->closed_signal.notify_all();
  quic_->remove_listener(l->bound);
  asio::post(strand_, [l] { l->sink(l->id, transport_event::Closed{}); });
  return true;
}

Task<DialResult> QuicSwarmTransport::dial(const Multiaddr& addr, PortUse) {
  auto self = shared_from_this();
  auto target = parse_quic_address(addr);
  // Port 0 and an unspecified IP make sense for binding but name no destination, so they are
  // refused here and not in listen().
  if (!target || target->endpoint.port() == 0 || target->endpoint.address().is_unspecified())
    co_return std::unexpected(not_supported(addr));
  auto conn = co_await quic_->dial(addr);
  if (!conn) co_return std::unexpected(TransportError{TransportError::Kind::io, conn.error().text()});
  co_return std::shared_ptr<StreamMuxer>(std::move(*conn));
}

}  // namespace qb::p2p
