/*
 * Decides whether an address learned from elsewhere may be contacted, and hands back the form to
 * dial. An address is first checked for the peer it names and, when relayed, for a known relay;
 * then its host is judged. Literal IPs and resolved names end in the same admits test, so a DNS
 * name gains nothing over a literal. A refusal or a parse failure comes back as an empty optional
 * or false.
 */
#include "desktop/src/nostr/contact_rule.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/src/discovery/http_get.h"
#include "p2p/src/autonat/nat_status.h"

namespace qb::desktop::nostr {

namespace ip = boost::asio::ip;
using p2p::Protocol;

ContactRule ContactRule::application() {
  return ContactRule{.allow_loopback = discovery::loopback_switch_on(), .is_global = p2p::autonat::is_global_ip};
}

bool ContactRule::admits(const ip::address& a) const {
  // Loopback is settled first, so the switch decides it whatever is_global would say.
  if (a.is_loopback()) return allow_loopback;
  // An IPv4 address wrapped in IPv6 is unwrapped and judged again as IPv4, so a mapped loopback
  // address also obeys the switch. The second call gets an IPv4 address, so the recursion ends
  // there.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return admits(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
  return is_global ? is_global(a) : p2p::autonat::is_global_ip(a);
}

bool ContactRule::admits_ip_text(std::string_view text) const {
  boost::system::error_code ec;
  const auto a = ip::make_address(std::string(text), ec);
  return !ec && admits(a);
}

Task<std::optional<std::string>> ContactRule::resolve_host(std::string host) const {
  // Strips the brackets that URLs put around IPv6 literals, which make_address does not accept.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto literal = ip::make_address(host, ec);
  // A literal is judged at once, without a DNS query.
  if (!ec) co_return admits(literal) ? std::optional(literal.to_string()) : std::nullopt;
  if (host.empty() || host.size() > 253) co_return std::nullopt;
  ip::tcp::resolver resolver(co_await boost::asio::this_coro::executor);
  // Only the address of the answer is used, so the port "80" merely fills the service argument.
  // The redirect puts a failure into ec instead of throwing.
  auto results =
      co_await resolver.async_resolve(host, "80", boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec || results.empty()) co_return std::nullopt;
  // One answer only: the address judged is the address used.
  const auto first = results.begin()->endpoint().address();
  // When the first answer is refused the host is refused; later answers are not tried.
  if (!admits(first)) co_return std::nullopt;
  co_return first.to_string();
}

Task<std::optional<p2p::Multiaddr>> ContactRule::usable_address(std::string text, std::optional<p2p::PeerId> peer,
                                                                std::unordered_set<p2p::PeerId> relays) const {
  auto parsed = p2p::Multiaddr::parse(text);
  if (!parsed || parsed->empty()) co_return std::nullopt;
  std::vector<p2p::Component> parts = parsed->components();
  // The last peer named must be the one that announced it.
  std::optional<std::string> last_peer;
  for (const auto& c : parts)
    if (c.protocol == Protocol::p2p) last_peer = c.value_text();
  // With a peer given, an address that names no peer fails here too, because an empty last_peer
  // differs from any text.
  if (peer && last_peer != peer->to_base58()) co_return std::nullopt;
  // A relayed address: its relay is the last peer before the first circuit.
  const auto circuit = std::find_if(parts.begin(), parts.end(),
                                    [](const p2p::Component& c) { return c.protocol == Protocol::p2p_circuit; });
  if (circuit != parts.end()) {
    std::optional<std::string> relay;
    for (auto it = parts.begin(); it != circuit; ++it)
      if (it->protocol == Protocol::p2p) relay = it->value_text();
    // In ".../p2p/R/p2p-circuit/p2p/T" the relay is R and the announced peer T. Without a peer
    // before the circuit there is no relay to look up.
    if (!relay) co_return std::nullopt;
    auto relay_id = p2p::PeerId::parse(*relay);
    if (!relay_id || !relays.contains(*relay_id)) co_return std::nullopt;
  }
  p2p::Component& head = parts.front();
  if (head.protocol == Protocol::ip4 || head.protocol == Protocol::ip6) {
    // Only the first component is judged as the host, and an admitted address is returned as it
    // was parsed.
    if (!admits_ip_text(head.value_text())) co_return std::nullopt;
    co_return *parsed;
  }
  if (head.protocol != Protocol::dns4 && head.protocol != Protocol::dns6 && head.protocol != Protocol::dns)
    co_return std::nullopt;
  const auto resolved = co_await resolve_host(head.value_text());
  if (!resolved) co_return std::nullopt;
  // The address judged replaces the name, so the dial cannot resolve to another one.
  std::string rebuilt = (resolved->find(':') == std::string::npos ? "/ip4/" : "/ip6/") + *resolved;
  // Starts at 1 because the resolved address has taken the place of component 0, its family chosen
  // by the colon that only IPv6 text contains. Components without a value, such as the circuit,
  // add just their name.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    rebuilt += "/" + std::string(p2p::protocol_name(parts[i].protocol));
    if (!parts[i].value.empty()) rebuilt += "/" + parts[i].value_text();
  }
  auto out = p2p::Multiaddr::parse(rebuilt);
  if (!out) co_return std::nullopt;
  co_return *out;
}

}  // namespace qb::desktop::nostr
