// The status tasks the network start launches: two forwarders that turn state the network
// task keeps (attestation counts, the peers-changed flag) into page events at a bounded
// rate, the NAT watchdog that settles the NAT status when AutoNAT stayed silent, and the
// launcher of the Nostr discovery. Each is one coroutine on the shared runtime; every pause
// is taken on the given clock. A cell's lock is held only for one take, count or compare
// and set, never across an emit or a wait.
#pragma once

#include <functional>
#include <memory>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

inline constexpr Duration kAttestationsBatchPeriod = std::chrono::seconds(1);
inline constexpr Duration kPeersChangedPeriod = std::chrono::seconds(2);
inline constexpr Duration kAutonatWatchdogDelay = std::chrono::seconds(60);
inline constexpr const char* kNatStatusUnknown = "Desconocido";
inline constexpr const char* kNatStatusClosed = "Peer cerrado (NAT)";

// Every second, the first time at once: takes all of `attestation_counts` (leaving it
// empty) and emits it as one "attestations-batch" when it held anything. A late tick puts
// the next one a full second after it. Never ends.
Task<void> attestations_forwarder(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                  Clock& clock);

// Every 2 s, the first time at once, late ticks as above: when `peers_changed` was set
// (it is cleared in the same step), emits "peers-changed" with the number of connected
// QuillBeam installations (`desktop_peer_ids`, the set whose changes raise the flag).
// Never ends.
Task<void> peers_changed_forwarder(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                   Clock& clock);

// Once, 60 s after its start: when AutoNAT has not decided the NAT status by then
// ("Desconocido"), records "Peer cerrado (NAT)", logs it and emits "network-status" (null);
// otherwise does nothing.
Task<void> autonat_probe_watchdog(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                  Clock& clock);

// The Nostr discovery as the launcher runs it, with everything it needs reachable from the
// state (the data directory, the network handle, the store, the hubra addresses, the own
// peer id) and the page's handle.
using NostrDiscoveryRoutine =
    std::function<Task<void>(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Clock& clock)>;

// Runs `discovery` to its end; an empty routine ends at once.
Task<void> nostr_discovery_launcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                    Clock& clock, NostrDiscoveryRoutine discovery);

}  // namespace qb::desktop
