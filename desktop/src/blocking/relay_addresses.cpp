/*
 * Prepares relay data: a starting status for each built-in relay, and a cleaned, duplicate-free
 * set of relay addresses.
 */
#include "desktop/src/blocking/relay_addresses.h"

#include "desktop/src/state/app_state.h"

namespace qb::desktop::blocking {

namespace {

constexpr std::string_view kRelayCircuitMarker = "/p2p-circuit";
constexpr std::string_view kRelayPeerMarker = "/p2p/";

std::size_t count_peer_markers(std::string_view text) {
  std::size_t n = 0;
  // The search resumes after each match. The closing slash of the marker keeps "/p2p-circuit" from
  // being counted.
  for (auto at = text.find(kRelayPeerMarker); at != std::string_view::npos;
       at = text.find(kRelayPeerMarker, at + kRelayPeerMarker.size()))
    ++n;
  return n;
}

}  // namespace

std::vector<EndpointStatus> initial_relay_statuses() {
  const auto& relays = builtin_nostr_relays();
  std::vector<EndpointStatus> out;
  out.reserve(relays.size());
  for (const auto& url : relays) out.push_back(EndpointStatus{url, "pending", std::nullopt});
  return out;
}

std::set<std::string> keep_relay_multiaddrs(std::span<const std::string> addresses,
                                            std::string_view own_suffix) {
  std::set<std::string> out;
  for (const auto& a : addresses) {
    std::string full = a;
    // Adding the suffix only where it is missing lets both spellings of an address merge in the
    // set.
    if (!std::string_view(full).ends_with(own_suffix)) full.append(own_suffix);
    if (const auto circuit = full.find(kRelayCircuitMarker); circuit != std::string::npos) {
      // Only peers before the circuit marker count: /p2p/A/p2p-circuit/p2p/B has one and stays,
      // /p2p/A/p2p/B/p2p-circuit has two and is skipped.
      if (count_peer_markers(std::string_view(full).substr(0, circuit)) >= 2) continue;
    }
    out.insert(std::move(full));
  }
  return out;
}

}  // namespace qb::desktop::blocking
