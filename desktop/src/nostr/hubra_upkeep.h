// The hubra side of the discovery: the health check of the known hubra nodes every 30 s
// (pruning hubra_nodes.txt by the list files' 24-hour pruning rule, and promoting announced
// API URLs whose node has proved itself) and the pull of the stored groups' history from
// the listed hubra nodes. Tasks on the shared runtime; they hold a lock only to copy or
// replace, and store calls are short.
#pragma once

#include <memory>

#include "base/src/runtime.h"
#include "desktop/src/nostr/discovery_context.h"

namespace qb::desktop::nostr {

// One health pass: the file's lines probed at most 16 at once, the outcome through the
// pruning rule (a line goes only after 24 hours of failing at every pass; nothing in a pass
// where every probe failed), live_hubra_addresses replaced by the lines alive and the
// announced URLs promoted in this pass; "hubra-discovered" with 0 after a removal. True
// when a URL was promoted (its history is then pulled).
Task<bool> hubra_health_pass(std::shared_ptr<DiscoveryContext> ctx);

// Never ends: the first pause, then a pass and the period, again and again.
Task<void> run_hubra_health_check(std::shared_ptr<DiscoveryContext> ctx);

// One pull: every stored group from every line of hubra_nodes.txt (as a normalised base,
// the group id percent-encoded, after the newest stored message and never later than now),
// each page through the hubra message check. "new-message" with "nostr-hubra-sync" and the
// log line only when new rows were stored; the count of their media not on this node.
Task<void> sync_groups_from_hubras(std::shared_ptr<DiscoveryContext> ctx);

}  // namespace qb::desktop::nostr
