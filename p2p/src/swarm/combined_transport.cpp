/*
 * Offers an address to the parts in order and stops at the first answer other than not_supported,
 * so a real failure also ends the search. listeners_ remembers which part took each listen, and a
 * removal goes to that part alone.
 */
#include "p2p/src/swarm/combined_transport.h"

namespace qb::p2p {

std::expected<void, TransportError> CombinedTransport::listen(ListenerId id, const Multiaddr& addr,
                                                              ListenerSink sink) {
  for (const auto& part : parts_) {
    auto r = part->listen(id, addr, sink);
    if (r) {
      listeners_[id] = part;
      return r;
    }
    if (r.error().kind != TransportError::Kind::not_supported) return r;
  }
  return std::unexpected(TransportError{TransportError::Kind::not_supported, addr.to_string()});
}

bool CombinedTransport::remove_listener(ListenerId id) {
  auto it = listeners_.find(id);
  if (it == listeners_.end()) return false;
  // Copied out because the erase destroys the map's own pointer. A second removal of the same id
  // finds nothing and returns false.
  auto part = it->second;
  listeners_.erase(it);
  return part->remove_listener(id);
}

Task<DialResult> CombinedTransport::dial(const Multiaddr& addr, PortUse port_use) {
  for (const auto& part : parts_) {
    auto r = co_await part->dial(addr, port_use);
    if (r || r.error().kind != TransportError::Kind::not_supported) co_return r;
  }
  co_return std::unexpected(TransportError{TransportError::Kind::not_supported, addr.to_string()});
}

}  // namespace qb::p2p
