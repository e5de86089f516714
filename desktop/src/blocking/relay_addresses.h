// The Nostr side's two small lists: the relay statuses the node starts with (every
// built-in relay pending until the Nostr task reports), and the node's own addresses as an
// announcement carries them (each ending with the node's own peer id, malformed circuit
// addresses left out). Pure functions; safe from any thread.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/state/status_records.h"

namespace qb::desktop::blocking {

// One entry per built-in relay, in the build's order: status "pending", no peer id.
std::vector<EndpointStatus> initial_relay_statuses();

// The announced addresses: each of `addresses` ending with `own_suffix` ("/p2p/" and the
// own peer id), appended when it does not already end with it byte for byte; an address
// whose part before its first "/p2p-circuit" names two or more peers ("/p2p/" twice) is
// dropped, since no relay could route it.
std::set<std::string> keep_relay_multiaddrs(std::span<const std::string> addresses,
                                            std::string_view own_suffix);

}  // namespace qb::desktop::blocking
