/*
 * Classifies addresses by searching their text for multiaddr prefixes, and turns typed hosts and
 * URLs into multiaddrs. Because the searches match anywhere, a relayed address is also judged by
 * the relay's own part, which is why filter_dialable_addrs tests for a circuit before it asks
 * about LAN or private ranges. Failures come back as false, an empty optional or a skipped entry,
 * not as exceptions or log lines.
 */
#include "core/src/node/address_rules.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

namespace qb::core {

namespace {

bool has(std::string_view text, std::string_view pattern) {
  return text.find(pattern) != std::string_view::npos;
}

// "/ip4/172." followed by a second octet of 16 to 31 and a dot, anywhere in the text.
bool has_172_private(std::string_view text) {
  for (std::size_t at = text.find("/ip4/172."); at != std::string_view::npos;
       at = text.find("/ip4/172.", at + 1)) {
    auto rest = text.substr(at + 9);
    if (rest.size() >= 3 && rest[2] == '.' && rest[0] >= '1' && rest[0] <= '3' && std::isdigit(rest[1])) {
      int octet = (rest[0] - '0') * 10 + (rest[1] - '0');
      if (octet >= 16 && octet <= 31) return true;
    }
  }
  return false;
}

bool is_dotted_ipv4(const std::string& s) {
  in_addr a{};
  return inet_pton(AF_INET, s.c_str(), &a) == 1;
}

}  // namespace

bool is_private_addr(std::string_view a) {
  return has(a, "/ip4/127.") || has(a, "/ip4/10.") || has_172_private(a) || has(a, "/ip4/192.168.") ||
         has(a, "/ip4/0.0.0.0") || has(a, "/ip6/::1/") || has(a, "/ip6/fe80:");
}

bool is_nonroutable_ip6_addr(std::string_view a) {
  if (!has(a, "/ip6/")) return false;
  return has(a, "/ip6/::1/") || has(a, "/ip6/fe80:") || has(a, "/ip6/fc") || has(a, "/ip6/fd") ||
         has(a, "/ip6/2001:0:") || has(a, "/ip6/2002:");
}

bool is_lan_addr(std::string_view a) {
  // Loopback, unspecified and link-local parts veto the address even when a LAN part also appears
  // in it.
  if (has(a, "/ip4/127.") || has(a, "/ip4/0.0.0.0") || has(a, "/ip6/::1/") || has(a, "/ip6/fe80:"))
    return false;
  return has(a, "/ip4/192.168.") || has(a, "/ip4/10.") || has_172_private(a);
}

// The relay is the last peer id before the first circuit component. In
// ".../p2p/R/p2p-circuit/p2p/D" the answer depends on R, and D is never reached. A circuit without
// a relay id, or text that does not parse, is refused.
bool is_relay_addr_of_known_relay(std::string_view a, const RelaySet& relays) {
  if (!has(a, "/p2p-circuit")) return true;
  auto ma = p2p::Multiaddr::parse(a);
  if (!ma) return false;
  std::optional<Bytes> last_peer;
  for (const auto& c : ma->components()) {
    if (c.protocol == p2p::Protocol::p2p) last_peer = c.value;
    if (c.protocol == p2p::Protocol::p2p_circuit) {
      if (!last_peer) return false;
      auto id = p2p::PeerId::from_bytes(*last_peer);
      return id && relays.contains(*id);
    }
  }
  return false;
}

std::vector<p2p::Multiaddr> filter_dialable_addrs(const std::vector<std::string>& addrs,
                                                  const RelaySet& relays) {
  std::vector<std::pair<int, p2p::Multiaddr>> taken;
  for (const auto& text : addrs) {
    auto ma = p2p::Multiaddr::parse(text);
    if (!ma) continue;
    int cls;
    if (has(text, "/p2p-circuit")) {
      if (!is_relay_addr_of_known_relay(text, relays)) continue;
      cls = 2;
    } else if (is_lan_addr(text)) {
      cls = 0;
    } else if (is_private_addr(text)) {
      continue;
    } else {
      cls = 1;
    }
    taken.emplace_back(cls, std::move(*ma));
  }
  // Stability keeps the caller's order inside a class: relayed R, public A, LAN L, public B comes
  // out as L, A, B, R.
  std::stable_sort(taken.begin(), taken.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<p2p::Multiaddr> out;
  for (auto& [cls, ma] : taken) out.push_back(std::move(ma));
  return out;
}

// Asks for both address families and takes the first IPv4 result, so a host with only IPv6
// addresses gives nullopt. The lookup blocks the calling thread.
std::optional<std::string> system_ipv4_resolver(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return std::nullopt;
  std::optional<std::string> out;
  for (auto* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      char buf[INET_ADDRSTRLEN];
      auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
        out = buf;
        break;
      }
    }
  }
  freeaddrinfo(res);
  return out;
}

std::optional<p2p::Multiaddr> url_to_tcp_multiaddr(std::string_view text, Ipv4Resolver resolve) {
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && is_space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && is_space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (text.starts_with("http://")) text.remove_prefix(7);
  while (text.starts_with("https://")) text.remove_prefix(8);
  while (text.ends_with("/")) text.remove_suffix(1);
  // A leading slash marks a multiaddr, which is returned as parsed, without adding a port or
  // checking that it uses TCP.
  if (text.starts_with("/")) {
    auto ma = p2p::Multiaddr::parse(text);
    if (!ma) return std::nullopt;
    return *ma;
  }
  auto colon = text.find(':');
  std::string host(text.substr(0, colon));
  std::string port = "4001";
  if (colon != std::string_view::npos) {
    auto rest = text.substr(colon + 1);
    // Text after a second colon is dropped: "host:4010:x" still gives port 4010.
    port = std::string(rest.substr(0, rest.find(':')));
  }
  std::string ip;
  if (is_dotted_ipv4(host)) {
    ip = host;
  } else {
    auto r = resolve(host, port);
    if (!r) return std::nullopt;
    ip = *r;
  }
  // The port has been kept as text until now; one that is not a valid number makes this parse fail
  // and the result empty.
  auto ma = p2p::Multiaddr::parse(fmt::format("/ip4/{}/tcp/{}", ip, port));
  if (!ma) return std::nullopt;
  return *ma;
}

// The host is not resolved, so it must already be an IPv4 literal; a bad host or peer id gives
// nullopt.
std::optional<p2p::Multiaddr> candidate_tcp_p2p_addr(std::string_view host, std::uint16_t port,
                                                     std::string_view peer_id) {
  auto ma = p2p::Multiaddr::parse(fmt::format("/ip4/{}/tcp/{}/p2p/{}", host, port, peer_id));
  if (!ma) return std::nullopt;
  return *ma;
}

}  // namespace qb::core
