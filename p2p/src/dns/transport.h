// A transport wrapper that resolves dns, dns4, dns6 and dnsaddr components before dialing,
// so that the inner transport (and any address filter inside it) only ever sees IP
// addresses. dnsaddr follows TXT "_dnsaddr." records recursively within fixed bounds.
// Listening goes straight through. Used on the swarm's strand like the transport it wraps.
#pragma once

#include <memory>
#include <vector>

#include "p2p/src/dns/resolver.h"
#include "p2p/src/swarm/transport.h"

namespace qb::p2p::dns {

struct DnsTransportConfig {
  ResolverConfig resolver;
  int max_dnsaddr_depth = 4;         // nested dnsaddr indirections
  int max_lookups = 32;              // DNS queries for one dial
  std::size_t max_txt_entries = 16;  // dnsaddr= entries followed from one name
  std::size_t max_addresses = 32;    // resolved addresses tried for one dial
};

// Every IP address `addr` stands for; `addr` itself when it has no DNS component; empty
// when nothing resolves (a dnsaddr entry whose tail does not match the dialed address's tail,
// such as another /p2p peer id, is dropped). Errors: a failed lookup with nothing else
// resolved, or the bounds exceeded.
Task<Result<std::vector<Multiaddr>>> resolve_multiaddr(Resolver& resolver, const Multiaddr& addr,
                                                       const DnsTransportConfig& config);

class DnsTransport final : public Transport {
 public:
  DnsTransport(asio::any_io_executor ex, std::shared_ptr<Transport> inner, DnsTransportConfig config)
      : inner_(std::move(inner)), config_(config), resolver_(ex, config.resolver) {}
  std::expected<void, TransportError> listen(ListenerId id, const Multiaddr& addr,
                                             ListenerSink sink) override {
    return inner_->listen(id, addr, std::move(sink));
  }
  bool remove_listener(ListenerId id) override { return inner_->remove_listener(id); }
  // Dials the resolved addresses in order until one connects; the last error otherwise.
  Task<DialResult> dial(const Multiaddr& addr, PortUse port_use) override;
  // Only to resolved addresses: a punch has no time to wait for a lookup.
  bool send_hole_punch(const Multiaddr& addr, ByteSpan payload) override {
    return inner_->send_hole_punch(addr, payload);
  }

 private:
  std::shared_ptr<Transport> inner_;
  DnsTransportConfig config_;
  Resolver resolver_;
};

}  // namespace qb::p2p::dns
