// The start-up batch: every announcement the relays hold, fetched once before the live
// subscription and acted on newest first (one per peer): storage registrations, bootstrap
// dials, peer addresses, hubra records, and the tasks that scan hubra hosts, probe
// bootstrap hosts and pull history. Run once inside the discovery task.
#pragma once

#include <memory>

#include "base/src/runtime.h"
#include "core/src/nostr/filter.h"
#include "desktop/src/nostr/discovery_context.h"

namespace qb::desktop::nostr {

// kind 10100 with "#d": ["qlbm3"].
core::nostr::NostrFilter announcement_filter();

Task<void> run_initial_fetch(std::shared_ptr<DiscoveryContext> ctx, core::nostr::NostrFilter filter);

}  // namespace qb::desktop::nostr
