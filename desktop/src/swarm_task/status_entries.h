// The network task's small shared operations on what it reports and logs: upserting a
// connectivity strategy in the shared network status, splitting a listen address into IP,
// transport and port, and one-line conversions of optional values for log lines and
// connection checks. update_network_status is safe from any thread (it takes the status
// lock for the search and the copy only); everything else is a pure function.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/src/wire/records.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/swarm_task/dedup.h"
#include "p2p/src/core/multiaddr.h"

namespace qb::desktop {

// Per-peer strategy entries ("DIRECT → <peer>", "RELAY → <peer>") kept at most; the oldest
// reported beyond this are dropped. Entries with fixed names are never dropped.
inline constexpr std::size_t kPerPeerStatusBound = 100;

// Whether a strategy name is one of the per-peer route entries.
bool is_per_peer_status_name(std::string_view name);

// Replaces status and detail of the first strategy named `name` (byte for byte), keeping its
// place, or appends a new entry. A new per-peer entry beyond kPerPeerStatusBound drops the
// oldest per-peer entries. A null cell is ignored.
void update_network_status(const Cell<NetworkStatus>& status, std::string_view name, std::string_view state,
                           std::string_view detail);
// The same on a record whose lock the caller already holds.
void upsert_strategy(NetworkStatus& status, std::string_view name, std::string_view state,
                     std::string_view detail);

// IP text, transport ("tcp" or "udp") and port of an address.
struct ListenAddrParts {
  std::string ip;
  std::string_view transport;  // static text
  std::uint16_t port = 0;
  auto operator<=>(const ListenAddrParts&) const = default;
};

// The last IP component and the last TCP or UDP component of the address; none unless both
// are present (a DNS-named address gives none, a QUIC address gives its UDP port).
std::optional<ListenAddrParts> listen_addr_parts(const p2p::Multiaddr& addr);

// The text, or "<none>".
std::string text_or_none(const std::optional<std::string>& text);
// The name, or the peer id's text when there is none.
std::string name_or_peer(const std::optional<std::string>& name, const PeerId& peer);
// Whether the outcome holds a text (true) or a peer id (false), with that text or the peer
// id's text.
std::pair<bool, std::string> text_or_peer(const std::variant<std::string, PeerId>& outcome);

// The connections of one peer as "conn=<id>:<label>" items joined by ","; none for a peer
// without an entry (null).
std::optional<std::string> connections_summary(const ConnectionMap* connections);
// Some connection is direct; none for a peer without an entry.
std::optional<bool> has_direct_connection(const ConnectionMap* connections);
// Some connection is direct over a private or local address; none for a peer without an
// entry.
std::optional<bool> has_direct_lan_connection(const ConnectionMap* connections);

// The time of day in the machine's time zone as "HH:MM".
std::optional<std::string> local_hhmm(std::optional<std::chrono::system_clock::time_point> at);
// The tail of an address text from its first "/tcp/" (or "/udp/") on; none without it.
std::optional<std::string> addr_from_tcp(const std::optional<std::string>& addr);
std::optional<std::string> addr_from_udp(const std::optional<std::string>& addr);
std::optional<std::string> multiaddr_text(const std::optional<p2p::Multiaddr>& addr);
// Whether the text equals `other`; none when there is no text.
std::optional<bool> text_equals(const std::optional<std::string>& text, std::string_view other);
// A stored group's name and description.
std::optional<std::pair<std::string, std::string>> group_name_and_description(
    const std::optional<core::Group>& group);

}  // namespace qb::desktop
