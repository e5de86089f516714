// The duplicate-connection rule of the network task: which surplus connections of one peer
// to close, preferring direct connections over private addresses, then other direct ones,
// then relayed ones, and among equals the newest. Pure functions of the connection registry; no locking.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/clock.h"
#include "p2p/src/core/peer_id.h"
#include "p2p/src/swarm/transport.h"

namespace qb::desktop {

// One open connection as the network task records it.
struct ConnectionEntry {
  std::string label;  // "DIRECT:<remote address>" or "RELAY:<remote address>"
  TimePoint established_at{};
};
using ConnectionMap = std::map<p2p::ConnectionId, ConnectionEntry>;

// "DIRECT:" for an /ip4/ or /ip6/ address without "/p2p-circuit/", else "RELAY:", followed
// by the address text.
std::string connection_label(std::string_view remote_address);

// Connections younger than this are neither counted nor closed.
inline constexpr Duration kDedupMinAge = std::chrono::seconds(8);

struct DedupChoice {
  std::vector<p2p::ConnectionId> keep;
  std::vector<p2p::ConnectionId> close;
};
// `keep` 0 counts as 1. Nothing to close when the peer has `keep` connections or fewer, or
// `keep` or fewer old enough.
DedupChoice choose_duplicates(const ConnectionMap& connections, std::size_t keep, TimePoint now);

// The peer id text, or its first 8 characters, "..." and its last 6 when it is longer than 16.
std::string short_peer_id(const p2p::PeerId& peer);
std::string short_peer_text(std::string_view text);

}  // namespace qb::desktop
