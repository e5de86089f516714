// Several transports as the one the swarm owns: a listen or a dial goes to the first of them
// that supports the address (TCP before QUIC, say). A transport that refuses an address as
// not supported passes it on to the next. Used on the swarm's strand like its parts.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "p2p/src/swarm/transport.h"

namespace qb::p2p {

class CombinedTransport final : public Transport {
 public:
  explicit CombinedTransport(std::vector<std::shared_ptr<Transport>> parts) : parts_(std::move(parts)) {}
  std::expected<void, TransportError> listen(ListenerId id, const Multiaddr& addr,
                                             ListenerSink sink) override;
  bool remove_listener(ListenerId id) override;
  // The first answer that is not "not supported"; that error when every part refuses.
  Task<DialResult> dial(const Multiaddr& addr, PortUse port_use) override;
  bool send_hole_punch(const Multiaddr& addr, ByteSpan payload) override {
    for (auto& part : parts_)
      if (part->send_hole_punch(addr, payload)) return true;
    return false;
  }

 private:
  std::vector<std::shared_ptr<Transport>> parts_;
  std::map<ListenerId, std::shared_ptr<Transport>> listeners_;
};

}  // namespace qb::p2p
