/*
 * Replaces the DNS names in a multiaddress by what they resolve to, then dials the results one
 * after another. resolve_at() handles the first DNS component it finds and calls itself on each
 * result until no such component is left. A host name becomes an IP component in the same place,
 * while a dnsaddr name is exchanged for the whole addresses in its TXT records. One Budget is
 * shared by reference through the recursion, so the lookup bound holds for the dial as a whole and
 * not per branch.
 */
#include "p2p/src/dns/transport.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/src/log.h"

namespace qb::p2p::dns {
namespace {

bool is_dns(Protocol p) {
  return p == Protocol::dns || p == Protocol::dns4 || p == Protocol::dns6 || p == Protocol::dnsaddr;
}

Bytes ip_bytes(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return Bytes(b.begin(), b.end());
  }
  auto b = ip.to_v6().to_bytes();
  return Bytes(b.begin(), b.end());
}

Multiaddr splice(const std::vector<Component>& head, std::vector<Component> middle,
                 const std::vector<Component>& tail) {
  Multiaddr out;
  for (const auto& c : head) out.push(c.protocol, c.value);
  for (auto& c : middle) out.push(c.protocol, std::move(c.value));
  for (const auto& c : tail) out.push(c.protocol, c.value);
  return out;
}

// Compares from the back. The size test must come first, since std::equal would otherwise read
// beyond a shorter `all`. An empty tail matches everything.
bool ends_with(const std::vector<Component>& all, const std::vector<Component>& tail) {
  return all.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), all.rbegin());
}

struct Budget {
  int lookups;
};

Task<Result<std::vector<Multiaddr>>> resolve_at(Resolver& resolver, Multiaddr addr,
                                                const DnsTransportConfig& config, Budget& budget, int depth) {
  const auto& comps = addr.components();
  auto it = std::find_if(comps.begin(), comps.end(), [](const Component& c) { return is_dns(c.protocol); });
  // End of the recursion: an address without DNS components stands for itself.
  if (it == comps.end()) co_return std::vector<Multiaddr>{addr};
  // For /dns4/x/tcp/1 the head is empty and the tail is /tcp/1. Both are copies, so they can be
  // joined with several results.
  std::vector<Component> head(comps.begin(), it), tail(it + 1, comps.end());
  std::string name = to_string(it->value);
  Protocol proto = it->protocol;

  std::vector<Multiaddr> expanded;
  std::optional<Error> first_error;
  if (proto == Protocol::dnsaddr) {
    // Depth starts at 0, so a limit of 4 allows dnsaddr names at depths 0 to 3 and refuses the
    // fifth in a chain. This also stops names that refer to each other.
    if (depth >= config.max_dnsaddr_depth)
      co_return fail(fmt::format("dnsaddr {} nests deeper than {} levels", name, config.max_dnsaddr_depth));
    // Counted before the lookup: a budget of 32 lets 32 queries through and the next one fails.
    if (--budget.lookups < 0) co_return fail("Too many DNS lookups for one address");
    std::string txt_name = "_dnsaddr." + name;
    auto entries = co_await resolver.lookup_txt(txt_name);
    if (!entries) co_return std::unexpected(entries.error());
    std::size_t followed = 0;
    for (const auto& entry : *entries) {
      if (!entry.starts_with("dnsaddr=")) continue;
      // Malformed and mismatched entries count too, so one name can't cause unlimited parsing. TXT
      // strings without the prefix are not counted.
      if (++followed > config.max_txt_entries) break;
      auto parsed = Multiaddr::parse(std::string_view(entry).substr(8));
      if (!parsed) {
        log::debug("libp2p_dns", "Ignoring malformed dnsaddr entry of {}: {}", name, parsed.error().text());
        continue;
      }
      // What came after /dnsaddr/NAME (a /p2p peer id) must end the entry as well.
      if (!head.empty() || !ends_with(parsed->components(), tail)) continue;
      auto nested = co_await resolve_at(resolver, *parsed, config, budget, depth + 1);
      if (!nested) {
        // One bad branch does not spoil the others; its error is kept in case nothing resolves at
        // all.
        if (!first_error) first_error = nested.error();
        continue;
      }
      expanded.insert(expanded.end(), nested->begin(), nested->end());
      // Stops early to save the lookups that further entries would cost.
      if (expanded.size() >= config.max_addresses) break;
    }
  } else {
    std::vector<bool> families;
    // Plain dns asks for A and then AAAA records, dns4 only for A, dns6 only for AAAA. IPv4
    // results therefore come first and are dialed first.
    if (proto != Protocol::dns6) families.push_back(false);
    if (proto != Protocol::dns4) families.push_back(true);
    for (bool v6 : families) {
      if (--budget.lookups < 0) co_return fail("Too many DNS lookups for one address");
      auto ips = co_await resolver.lookup_ip(name, v6);
      if (!ips) {
        if (!first_error) first_error = ips.error();
        continue;
      }
      for (const auto& ip : *ips) {
        // Each splice removes one DNS component, so this recursion ends without raising depth,
        // which counts only dnsaddr steps.
        std::vector<Component> middle{{ip.is_v4() ? Protocol::ip4 : Protocol::ip6, ip_bytes(ip)}};
        // Later components may be DNS names too.
        auto rest =
            co_await resolve_at(resolver, splice(head, std::move(middle), tail), config, budget, depth);
        if (!rest) {
          if (!first_error) first_error = rest.error();
          continue;
        }
        expanded.insert(expanded.end(), rest->begin(), rest->end());
      }
    }
  }
  if (expanded.empty() && first_error) co_return std::unexpected(*first_error);
  // The last insert can overshoot: 31 addresses plus 4 from one entry make 35, cut back to 32 with
  // the default limit.
  if (expanded.size() > config.max_addresses) expanded.resize(config.max_addresses);
  co_return expanded;
}

}  // namespace

Task<Result<std::vector<Multiaddr>>> resolve_multiaddr(Resolver& resolver, const Multiaddr& addr,
                                                       const DnsTransportConfig& config) {
  // Lives in this frame until the awaited recursion is done, as resolve_at() holds only a
  // reference to it.
  Budget budget{config.max_lookups};
  Multiaddr copy = addr;
  co_return co_await resolve_at(resolver, std::move(copy), config, budget, 0);
}

Task<DialResult> DnsTransport::dial(const Multiaddr& addr, PortUse port_use) {
  auto resolved = co_await resolve_multiaddr(resolver_, addr, config_);
  if (!resolved)
    co_return std::unexpected(
        TransportError{TransportError::Kind::io,
                       fmt::format("Failed to resolve {}: {}", addr.to_string(), resolved.error().text())});
  if (resolved->empty())
    co_return std::unexpected(
        TransportError{TransportError::Kind::io, fmt::format("{} resolved to no address", addr.to_string())});
  // Keeps the first error that is not not_supported: after not_supported, io A, io B the caller
  // sees io A. The list is not empty here, so `last` is set whenever the loop runs out.
  std::optional<TransportError> last;
  for (const auto& target : *resolved) {
    auto stream = co_await inner_->dial(target, port_use);
    if (stream) co_return std::move(*stream);
    // A foreign address from one entry does not hide a connectable one from another.
    if (!last || last->kind == TransportError::Kind::not_supported) last = stream.error();
  }
  co_return std::unexpected(*last);
}

}  // namespace qb::p2p::dns
