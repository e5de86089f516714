/*
 * Answers questions about a peer's protocols, addresses and status entries by scanning the given
 * lists in order; where one item is wanted, the first match wins. Some tests search the printed
 * address, where a closing slash or dot in the pattern matters; others compare the IP, transport
 * and port that listen_addr_parts splits off. listen_ports and classify_observed_addr belong
 * together: the first builds the set of our ports that the second looks the observed address up
 * in.
 */
#include "desktop/src/swarm_task/peer_addresses.h"

#include <algorithm>

#include "core/src/node/address_rules.h"
#include "core/src/node/behaviour.h"
#include "desktop/src/swarm_task/status_entries.h"

namespace qb::desktop {

namespace {

bool text_has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Counts matches that do not overlap, resuming behind each one. The part must not be empty: it
// would be found at the same place forever.
std::size_t count_occurrences(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Name resolution would block the network task; only literal IPv4 hosts match.
std::optional<std::string> no_name_resolution(const std::string&, const std::string&) { return std::nullopt; }

// The test gets a view of a temporary string, valid only during the call. As a plain function
// pointer it takes only lambdas without captures.
std::optional<p2p::Multiaddr> first_where(const std::vector<p2p::Multiaddr>& addrs,
                                          bool (*keep)(std::string_view text)) {
  for (const auto& a : addrs)
    if (keep(a.to_string())) return a;
  return std::nullopt;
}

}  // namespace

bool supports_vessa_query(const std::vector<std::string>& protocols) {
  return std::any_of(protocols.begin(), protocols.end(),
                     [](const std::string& p) { return p.starts_with("/qlbm3/vessa-query/"); });
}

bool supports_relay_hop(const std::vector<std::string>& protocols) {
  return std::find(protocols.begin(), protocols.end(), core::kRelayHopProtocol) != protocols.end();
}

// Whole ids are compared, version included, whereas supports_vessa_query accepts any version
// behind its prefix.
bool supports_hubra_sync(const std::vector<std::string>& protocols) {
  return std::any_of(protocols.begin(), protocols.end(), [](const std::string& p) {
    return p == "/qlbm3/hubra-sync/1.0.0" || p == "/quillbeam/hubra-sync/1.0.0" ||
           p == "/quillbeam/pinner-sync/1.0.0";
  });
}

std::optional<p2p::Multiaddr> first_routable_tcp_addr(const std::vector<p2p::Multiaddr>& addrs) {
  return first_where(addrs, [](std::string_view t) {
    return !core::is_private_addr(t) && !text_has(t, "/ip4/0.0.0.0") && text_has(t, "/tcp/");
  });
}

std::optional<p2p::Multiaddr> first_non_local_addr(const std::vector<p2p::Multiaddr>& addrs) {
  return first_where(
      addrs, [](std::string_view t) { return !text_has(t, "127.0.0.1") && !text_has(t, "/ip4/10."); });
}

bool any_addr_is_relay_circuit(const std::vector<p2p::Multiaddr>& addrs) {
  return std::any_of(addrs.begin(), addrs.end(),
                     [](const p2p::Multiaddr& a) { return a.contains(p2p::Protocol::p2p_circuit); });
}

std::vector<p2p::Multiaddr> routable_listen_addrs(const std::vector<p2p::Multiaddr>& addrs) {
  std::vector<p2p::Multiaddr> out;
  for (const auto& a : addrs) {
    const std::string t = a.to_string();
    if (!core::is_private_addr(t) && !core::is_nonroutable_ip6_addr(t)) out.push_back(a);
  }
  return out;
}

std::vector<p2p::Multiaddr> lan_listen_addrs(const std::vector<p2p::Multiaddr>& addrs) {
  std::vector<p2p::Multiaddr> out;
  for (const auto& a : addrs)
    if (core::is_lan_addr(a.to_string())) out.push_back(a);
  return out;
}

std::optional<std::size_t> find_ok_entry(const std::vector<EndpointStatus>& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].status == "ok") return i;
  return std::nullopt;
}

std::optional<std::size_t> find_peer_entry_by_id(const std::vector<EndpointStatus>& entries,
                                                 std::string_view peer_id) {
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i].peer_id && *entries[i].peer_id == peer_id) return i;
  return std::nullopt;
}

std::optional<std::size_t> find_peer_entry_matching(const std::vector<EndpointStatus>& entries,
                                                    std::string_view peer_id, std::string_view addr) {
  // All three tests run on one entry before the next is looked at, so an earlier entry that fits
  // by address wins over a later one that carries the peer id.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.peer_id && *e.peer_id == peer_id) return i;
    if (e.url == addr) return i;
    // A match inside the text is enough because addr may go on after the port, for example with a
    // /p2p/ part. A url with a host name yields no address here and cannot match this way.
    if (auto tcp = core::url_to_tcp_multiaddr(e.url, no_name_resolution);
        tcp && text_has(addr, tcp->to_string()))
      return i;
  }
  return std::nullopt;
}

std::vector<p2p::Multiaddr> dialable_addrs(bool we_dialed, const p2p::Multiaddr& remote,
                                           const std::vector<p2p::Multiaddr>& listen_addrs) {
  if (we_dialed) return {remote};
  std::vector<p2p::Multiaddr> out;
  // For a peer that connected from TCP port 51000 and listens on TCP 4001 and UDP 4001 at the same
  // IP, only the TCP 4001 address is returned. A remote address that does not split gives an empty
  // list.
  const auto from = listen_addr_parts(remote);
  if (!from) return out;
  for (const auto& a : listen_addrs)
    if (auto parts = listen_addr_parts(a); parts && parts->ip == from->ip && parts->transport == from->transport)
      out.push_back(a);
  return out;
}

ListenPorts listen_ports(const std::vector<p2p::Multiaddr>& listen_addrs) {
  ListenPorts out;
  // The IP is left out because behind a NAT the observed one is the router's. The set keeps the
  // transport as a string_view, so the text behind it must outlive the set.
  for (const auto& a : listen_addrs)
    if (auto parts = listen_addr_parts(a)) out.emplace(parts->transport, parts->port);
  return out;
}

ObservedAddr classify_observed_addr(const p2p::Multiaddr& observed, const ListenPorts& ours) {
  const std::string text = observed.to_string();
  // Without a circuit part find gives npos and substr keeps the whole text. Behind the circuit
  // stands the target's own id, so relay id, circuit, target id counts as one and is well formed.
  const std::string_view before_circuit = std::string_view(text).substr(0, text.find("/p2p-circuit"));
  if (count_occurrences(before_circuit, "/p2p/") >= 2) return ObservedAddr::malformed;
  // Tested before the ports, so a private address on one of our listen ports is still private_,
  // not stable.
  if (core::is_private_addr(text)) return ObservedAddr::private_;
  const auto parts = listen_addr_parts(observed);
  if (!parts) return ObservedAddr::unsplit;
  // When we listen on TCP 4001 only, an observed TCP 4001 is stable, while TCP 51000 and UDP 4001
  // are both ephemeral.
  if (ours.contains({parts->transport, parts->port})) return ObservedAddr::stable;
  return ObservedAddr::ephemeral;
}

}  // namespace qb::desktop
