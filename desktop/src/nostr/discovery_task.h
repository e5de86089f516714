// The Nostr discovery task: the node's whole presence on the relays of its list. Once per
// process it derives the Nostr key from the identity phrase, fills a client with the
// relays, reports which answered, announces the node, acts on the stored announcements,
// subscribes to new ones, starts the relay status, re-announcement and hubra health tasks
// and hands every notification to the live handler until the stream closes or the client
// shuts down. A task on the shared runtime; nothing waits for it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/src/runtime.h"
#include "desktop/src/nostr/discovery_context.h"

namespace qb::desktop::nostr {

// The relays the discovery uses: the build's relay setting when it names any, else the
// built-in list.
std::vector<std::string> discovery_relays();

// Runs the discovery on `ctx` to its end. `ctx->client` is set once the key is derived.
Task<void> run_nostr_discovery(std::shared_ptr<DiscoveryContext> ctx);

// The discovery of the running application over its state.
Task<void> run_application_discovery(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Clock& clock);

}  // namespace qb::desktop::nostr
