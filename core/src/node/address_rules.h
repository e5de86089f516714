// Address rules decided from an address's text alone: private, LAN-local, non-routable
// IPv6, relayed through a trusted relay, and the conversion of typed hosts and URLs into
// dialable TCP multiaddrs. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core {

using RelaySet = std::unordered_set<p2p::PeerId>;

bool is_private_addr(std::string_view addr);
bool is_nonroutable_ip6_addr(std::string_view addr);
bool is_lan_addr(std::string_view addr);
// True for a direct address; for a relayed one, true when its relay is in `relays`.
bool is_relay_addr_of_known_relay(std::string_view addr, const RelaySet& relays);
// The dialable addresses of a peer: LAN first, then public, then relayed through known relays.
std::vector<p2p::Multiaddr> filter_dialable_addrs(const std::vector<std::string>& addrs,
                                                  const RelaySet& relays);

// Resolves host names with the system resolver; replaceable in tests.
using Ipv4Resolver = std::optional<std::string> (*)(const std::string& host, const std::string& port);
std::optional<std::string> system_ipv4_resolver(const std::string& host, const std::string& port);

// "https://host:port/", "host:port", "host" (port 4001) or a multiaddr, as a TCP multiaddr.
std::optional<p2p::Multiaddr> url_to_tcp_multiaddr(std::string_view text,
                                                   Ipv4Resolver resolve = system_ipv4_resolver);
std::optional<p2p::Multiaddr> candidate_tcp_p2p_addr(std::string_view host, std::uint16_t port,
                                                     std::string_view peer_id);

}  // namespace qb::core
