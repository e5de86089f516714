// The relay status: which relays of the discovery's list the client holds connected, in
// the shared Nostr and network status records, and the task that refreshes them every 5 s
// and tells the page when the count changes. It only observes the client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/src/runtime.h"
#include "desktop/src/nostr/discovery_context.h"

namespace qb::desktop::nostr {

struct RelayCheck {
  std::uint32_t connected = 0;
  std::vector<EndpointStatus> relays;  // one per listed URL, "ok" or "fail"
};

// One look at every relay of the list, in list order.
Task<RelayCheck> check_relays(DiscoveryContext& ctx);

// "Conectado ({n}/{total} relays)", or "Error: sin relays" for none.
std::string relay_status_text(std::uint32_t connected, std::size_t total);

// Writes the check into both records (each lock held for its assignment only) and gives
// the status text.
Task<std::string> publish_relay_check(DiscoveryContext& ctx, RelayCheck check);

// Never ends: every period, a check and its records; the event and a log line when the
// count differs from the last reported.
Task<void> run_nostr_relay_status(std::shared_ptr<DiscoveryContext> ctx, std::uint32_t last_reported);

}  // namespace qb::desktop::nostr
