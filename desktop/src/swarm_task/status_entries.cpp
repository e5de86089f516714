/*
 * Keeps the list of named status entries inside a shared network status record and turns optional
 * values, addresses and connection maps into short texts or yes/no answers. An update goes through
 * the cell's lock into the upsert, which overwrites an entry in place or appends one and then
 * trims the per-peer entries. The conversions share no state; most of them pass a missing input on
 * as an empty optional, so a caller can tell "unknown" from "no".
 */
#include "desktop/src/swarm_task/status_entries.h"

#include <algorithm>
#include <ctime>

#include "core/src/node/address_rules.h"

namespace qb::desktop {

namespace {

// Connection labels start with this and the address text follows at once, so cutting off these
// seven characters leaves what the private-address check reads.
constexpr std::string_view kDirectLabelPrefix = "DIRECT:";

std::optional<std::string> addr_tail_from(const std::optional<std::string>& addr, std::string_view marker) {
  if (!addr) return std::nullopt;
  const auto at = addr->find(marker);
  if (at == std::string::npos) return std::nullopt;
  return addr->substr(at);
}

}  // namespace

bool is_per_peer_status_name(std::string_view name) {
  return name.starts_with("DIRECT → ") || name.starts_with("RELAY → ");
}

void upsert_strategy(NetworkStatus& status, std::string_view name, std::string_view state,
                     std::string_view detail) {
  auto& list = status.strategies;
  auto it = std::find_if(list.begin(), list.end(), [&](const NamedStatus& s) { return s.name == name; });
  if (it != list.end()) {
    it->status = std::string(state);
    it->detail = std::string(detail);
    return;
  }
  list.push_back(NamedStatus{std::string(name), std::string(state), std::string(detail)});
  // A fixed name cannot raise the per-peer count, so there is nothing to trim.
  if (!is_per_peer_status_name(name)) return;
  // Peers come and go without end; only their route entries are bounded, oldest first.
  const auto per_peer = static_cast<std::size_t>(std::count_if(
      list.begin(), list.end(), [](const NamedStatus& s) { return is_per_peer_status_name(s.name); }));
  // The count includes the entry just appended: 101 entries against a bound of 100 give a surplus
  // of 1. The comparison comes first because the unsigned subtraction would wrap below the bound.
  std::size_t surplus = per_peer > kPerPeerStatusBound ? per_peer - kPerPeerStatusBound : 0;
  // Entries stand in the order they were first added, and an update does not move them, so
  // removing from the front drops the earliest added, even if it was updated recently. The surplus
  // is captured by reference so that the countdown holds across calls of the predicate.
  std::erase_if(list, [&](const NamedStatus& s) {
    if (surplus == 0 || !is_per_peer_status_name(s.name)) return false;
    --surplus;
    return true;
  });
}

void update_network_status(const Cell<NetworkStatus>& status, std::string_view name, std::string_view state,
                           std::string_view detail) {
  if (!status) return;
  status->with([&](NetworkStatus& s) { upsert_strategy(s, name, state, detail); });
}

std::optional<ListenAddrParts> listen_addr_parts(const p2p::Multiaddr& addr) {
  std::optional<std::string> ip;
  std::optional<std::pair<std::string_view, std::uint16_t>> transport;
  for (const auto& c : addr.components()) {
    switch (c.protocol) {
      case p2p::Protocol::ip4:
      case p2p::Protocol::ip6:
        ip = c.value_text();
        break;
      case p2p::Protocol::tcp:
      case p2p::Protocol::udp:
        // A component without a readable port leaves an earlier transport in place. The names are
        // literals, so the view in the result stays valid after the address is gone.
        if (auto port = c.port()) transport.emplace(c.protocol == p2p::Protocol::tcp ? "tcp" : "udp", *port);
        break;
      default:
        break;
    }
  }
  if (!ip || !transport) return std::nullopt;
  return ListenAddrParts{std::move(*ip), transport->first, transport->second};
}

// Only a missing text becomes the marker; an empty one stays empty.
std::string text_or_none(const std::optional<std::string>& text) { return text.value_or("<none>"); }

// An empty but present name is returned as it is, without falling back to the peer id.
std::string name_or_peer(const std::optional<std::string>& name, const PeerId& peer) {
  return name ? *name : peer.to_base58();
}

std::pair<bool, std::string> text_or_peer(const std::variant<std::string, PeerId>& outcome) {
  if (auto* text = std::get_if<std::string>(&outcome)) return {true, *text};
  return {false, std::get<PeerId>(outcome).to_base58()};
}

// A peer with an entry but no connections gives an empty string, not none.
std::optional<std::string> connections_summary(const ConnectionMap* connections) {
  if (!connections) return std::nullopt;
  std::string out;
  for (const auto& [id, entry] : *connections) {
    if (!out.empty()) out += ',';
    out += "conn=" + std::to_string(id) + ":" + entry.label;
  }
  return out;
}

// An empty map answers false; only a null pointer answers none.
std::optional<bool> has_direct_connection(const ConnectionMap* connections) {
  if (!connections) return std::nullopt;
  return std::any_of(connections->begin(), connections->end(),
                     [](const auto& c) { return c.second.label.starts_with(kDirectLabelPrefix); });
}

std::optional<bool> has_direct_lan_connection(const ConnectionMap* connections) {
  if (!connections) return std::nullopt;
  return std::any_of(connections->begin(), connections->end(), [](const auto& c) {
    const std::string_view label = c.second.label;
    // The prefix test must come first: substr throws when the label is shorter than the prefix.
    return label.starts_with(kDirectLabelPrefix) &&
           core::is_private_addr(label.substr(kDirectLabelPrefix.size()));
  });
}

std::optional<std::string> local_hhmm(std::optional<std::chrono::system_clock::time_point> at) {
  if (!at) return std::nullopt;
  const std::time_t t = std::chrono::system_clock::to_time_t(*at);
  std::tm local{};
  // The reentrant form fills the caller's own struct, so concurrent calls do not overwrite each
  // other's result.
  if (!::localtime_r(&t, &local)) return std::nullopt;
  // "HH:MM" takes five characters and a terminator, so eight bytes suffice.
  char buf[8];
  if (std::strftime(buf, sizeof buf, "%H:%M", &local) == 0) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> addr_from_tcp(const std::optional<std::string>& addr) {
  return addr_tail_from(addr, "/tcp/");
}
std::optional<std::string> addr_from_udp(const std::optional<std::string>& addr) {
  return addr_tail_from(addr, "/udp/");
}

std::optional<std::string> multiaddr_text(const std::optional<p2p::Multiaddr>& addr) {
  if (!addr) return std::nullopt;
  return addr->to_string();
}

std::optional<bool> text_equals(const std::optional<std::string>& text, std::string_view other) {
  if (!text) return std::nullopt;
  return *text == other;
}

std::optional<std::pair<std::string, std::string>> group_name_and_description(
    const std::optional<core::Group>& group) {
  if (!group) return std::nullopt;
  // The pair holds copies of both strings, so it may outlive the group.
  return std::pair{group->name, group->description};
}

}  // namespace qb::desktop
