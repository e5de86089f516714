// mDNS messages of libp2p peer discovery: the PTR query for a service name, and the answer
// that points at this peer's name with its addresses in TXT "dnsaddr=" strings. Also the
// cache of discovered addresses with their expiry. Values and plain state; the cache is
// owned by the mDNS behaviour on the swarm's strand.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/src/clock.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"
#include "p2p/src/dns/message.h"

namespace qb::p2p::mdns {

Bytes build_query(std::string_view service);
// The answer for `peer`: a PTR from the service to `peer_name`.service and a TXT record
// there with one "dnsaddr=ADDR/p2p/PEER" string per IPv4 address; others are left out.
Result<Bytes> build_response(std::string_view service, std::string_view peer_name, const PeerId& peer,
                             const std::vector<Multiaddr>& addrs, Duration ttl);

// True when `m` is a query that asks for `service`.
bool asks_for(const dns::Message& m, std::string_view service);

struct Announced {
  PeerId peer;
  Multiaddr address;  // as announced, ending with /p2p/PEER
  Duration ttl;
  auto operator<=>(const Announced&) const = default;
};
// The peers a response announces for `service`; entries that are malformed, name no peer
// or are not IPv4 are dropped.
std::vector<Announced> parse_response(const dns::Message& m, std::string_view service);

class PeerCache {
 public:
  // Records or refreshes an address; true when it was not known before.
  bool insert(const PeerId& peer, const Multiaddr& addr, TimePoint expires);
  // Removes and returns the entries whose time has come.
  std::vector<std::pair<PeerId, Multiaddr>> expire(TimePoint now);
  std::optional<TimePoint> next_expiry() const;
  std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::pair<PeerId, Multiaddr>, TimePoint> entries_;
};

}  // namespace qb::p2p::mdns
