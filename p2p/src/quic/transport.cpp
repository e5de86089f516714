/*
 * Translates multiaddresses to UDP endpoints and owns the sockets that serve them. Listening
 * sockets and sockets opened only for dialing are kept apart; a dial prefers a suitable listening
 * socket, then an open dialing one, and binds a new one last. Incoming connections go to the sink
 * given to listen(), or else into a queue that accept() drains. Closing is final: it shuts both
 * groups of sockets, empties the queue and wakes the waiting accept() calls, and later listens,
 * dials and hole punches are refused.
 */
#include "p2p/src/quic/transport.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <ctime>

namespace qb::p2p {

std::optional<QuicTarget> parse_quic_address(const Multiaddr& addr) {
  const auto& c = addr.components();
  if (c.size() < 3 || c.size() > 4) return std::nullopt;
  if ((c[0].protocol != Protocol::ip4 && c[0].protocol != Protocol::ip6) || c[1].protocol != Protocol::udp ||
      c[2].protocol != Protocol::quic_v1)
    return std::nullopt;
  QuicTarget t;
  if (c.size() == 4) {
    if (c[3].protocol != Protocol::p2p) return std::nullopt;
    auto id = PeerId::from_bytes(c[3].value);
    if (!id) return std::nullopt;
    t.peer = *id;
  }
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(c[0].value_text(), ec);
  auto port = c[1].port();
  // `ip` means something only when `ec` is clear, so both failures are tested before the endpoint
  // is built.
  if (ec || !port) return std::nullopt;
  t.endpoint = quic::Udp::endpoint(ip, *port);
  return t;
}

Multiaddr quic_address(const quic::Udp::endpoint& ep) {
  auto text = ep.address().is_v4() ? "/ip4/" + ep.address().to_string() : "/ip6/" + ep.address().to_string();
  return Multiaddr::parse(text + "/udp/" + std::to_string(ep.port()) + "/quic-v1").value();
}

QuicTransport::QuicTransport(asio::any_io_executor strand, std::shared_ptr<const tls::TlsContext> tls,
                             QuicConfig config)
    : strand_(strand), tls_(std::move(tls)), config_(config), incoming_ready_(strand) {}

QuicTransport::~QuicTransport() { close(); }

Result<std::shared_ptr<QuicTransport>> QuicTransport::create(asio::any_io_executor strand,
                                                             const Keypair& identity, QuicConfig config) {
  auto tls = tls::TlsContext::create(identity, static_cast<std::int64_t>(std::time(nullptr)));
  if (!tls) return std::unexpected(tls.error());
  return with_tls(strand, std::move(*tls), config);
}

std::shared_ptr<QuicTransport> QuicTransport::with_tls(asio::any_io_executor strand,
                                                       std::shared_ptr<const tls::TlsContext> tls,
                                                       QuicConfig config) {
  // The object must be owned by a shared_ptr from the start, since listen() and accept() take weak
  // and shared references to it.
  return std::shared_ptr<QuicTransport>(new QuicTransport(strand, std::move(tls), config));
}

Result<Multiaddr> QuicTransport::listen(const Multiaddr& addr, QuicEndpoint::Incoming sink) {
  if (closed_) return fail("QUIC transport closed");
  auto t = parse_quic_address(addr);
  if (!t || t->peer) return fail("Multiaddr is not supported: " + addr.to_string());
  auto ep = QuicEndpoint::bind(strand_, t->endpoint, tls_, config_, true);
  if (!ep) return std::unexpected(ep.error());
  // The default sink feeds accept(). It holds the transport weakly, because the transport owns the
  // endpoint that stores the sink.
  if (!sink)
    sink = [weak = weak_from_this()](std::shared_ptr<QuicConnection> c) {
      if (auto self = weak.lock()) {
        self->incoming_.push_back(std::move(c));
        self->incoming_ready_.notify_all();
      }
    };
  (*ep)->set_incoming_sink(std::move(sink));
  listeners_.push_back(*ep);
  // This value is also what remove_listener() compares with, so a listener requested on port 0 is
  // found only under the port the system chose.
  return quic_address((*ep)->local_endpoint());
}

bool QuicTransport::remove_listener(const Multiaddr& listened) {
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const auto& l) { return quic_address(l->local_endpoint()) == listened; });
  if (it == listeners_.end()) return false;
  (*it)->close();
  listeners_.erase(it);
  return true;
}

std::vector<Multiaddr> QuicTransport::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& l : listeners_) out.push_back(quic_address(l->local_endpoint()));
  return out;
}

Result<std::shared_ptr<QuicEndpoint>> QuicTransport::dial_endpoint(const quic::Udp::endpoint& remote) {
  for (const auto& l : listeners_)
    if (l->local_endpoint().protocol() == remote.protocol() &&
        l->local_endpoint().address().is_loopback() == remote.address().is_loopback())
      return l;
  for (const auto& d : dialers_)
    if (d->local_endpoint().protocol() == remote.protocol()) return d;
  // Port 0 lets the system choose the port. For a loopback remote the unspecified address is
  // replaced by the loopback address of the same family.
  quic::Udp::endpoint any(remote.address().is_v4() ? quic::Udp::v4() : quic::Udp::v6(), 0);
  if (remote.address().is_loopback())
    any = quic::Udp::endpoint(remote.address().is_v4() ? asio::ip::address(asio::ip::address_v4::loopback())
                                                       : asio::ip::address(asio::ip::address_v6::loopback()),
                              0);
  auto ep = QuicEndpoint::bind(strand_, any, tls_, config_, false);
  if (!ep) return std::unexpected(ep.error());
  // Kept so that later dials can share the socket instead of opening one each.
  dialers_.push_back(*ep);
  return *ep;
}

Task<Result<std::shared_ptr<QuicConnection>>> QuicTransport::dial(const Multiaddr& addr) {
  if (closed_) co_return fail("QUIC transport closed");
  auto t = parse_quic_address(addr);
  if (!t) co_return fail("Multiaddr is not supported: " + addr.to_string());
  auto ep = dial_endpoint(t->endpoint);
  if (!ep) co_return std::unexpected(ep.error());
  // `t->peer` is empty when the address has no trailing /p2p/, and the dial then names no expected
  // peer.
  co_return co_await (*ep)->connect(t->endpoint, t->peer);
}

bool QuicTransport::send_hole_punch(const Multiaddr& addr, ByteSpan payload) {
  auto t = parse_quic_address(addr);
  if (closed_ || !t || payload.empty()) return false;
  // Only a listener will do: a punch from any other port opens a mapping nobody dials.
  for (const auto& l : listeners_)
    if (l->local_endpoint().protocol() == t->endpoint.protocol() &&
        l->local_endpoint().address().is_loopback() == t->endpoint.address().is_loopback()) {
      l->send_unconnected(payload, t->endpoint);
      // True says that a matching listener was found and given the payload, not that the datagram
      // arrived.
      return true;
    }
  return false;
}

Task<std::optional<std::shared_ptr<QuicConnection>>> QuicTransport::accept() {
  // Keeps the transport alive while the coroutine waits. The wait below is a loop because one
  // notification wakes several callers, and the first to run may take the only connection.
  auto self = shared_from_this();
  while (incoming_.empty() && !closed_) co_await incoming_ready_.wait();
  // The loop ends with an empty queue only when the transport is closed.
  if (incoming_.empty()) co_return std::nullopt;
  auto c = std::move(incoming_.front());
  incoming_.pop_front();
  co_return c;
}

void QuicTransport::close() {
  if (closed_) return;
  // Set before the endpoints are closed, so a nested call to close() returns at once and the
  // destructor may follow an explicit close.
  closed_ = true;
  for (auto& e : listeners_) e->close();
  for (auto& e : dialers_) e->close();
  // Emptied before the wake-up, so a woken accept() returns none instead of a connection whose
  // socket is already closed.
  incoming_.clear();
  incoming_ready_.notify_all();
}

}  // namespace qb::p2p
