#include "desktop/src/main/status_tasks.h"

#include <utility>

#include "base/src/log.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace {

constexpr const char* kStatusTasksLog = "quillbeam_desktop::main";

}  // namespace

Task<void> attestations_forwarder(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                  Clock& clock) {
  // After a stall the counts wait a full period rather than going out in two quick batches.
  Interval every(clock, kAttestationsBatchPeriod, Duration::zero(), MissedTicks::Delay);
  for (;;) {
    co_await every.tick();
    AttestationCounts batch = state->attestation_counts->with(
        [](AttestationCountUpdates& counts) { return std::exchange(counts, {}); });
    if (!batch.empty() && app) emit(*app, events::kAttestationsBatch, batch);
  }
}

Task<void> peers_changed_forwarder(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                   Clock& clock) {
  Interval every(clock, kPeersChangedPeriod, Duration::zero(), MissedTicks::Delay);
  for (;;) {
    co_await every.tick();
    // Cleared before the count is read: a change after this point raises the flag again
    // and is told at the next tick.
    if (!state->peers_changed->exchange(false)) continue;
    const std::size_t count =
        state->desktop_peer_ids->with([](const PeerIdSet& peers) { return peers.size(); });
    if (app) emit(*app, events::kPeersChanged, count);
  }
}

Task<void> autonat_probe_watchdog(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                  Clock& clock) {
  co_await clock.sleep_for(kAutonatWatchdogDelay);
  // The compare and the write are one step under the lock, so an AutoNAT verdict arriving
  // meanwhile is never overwritten.
  const bool decided_here = state->network_status->with([](NetworkStatus& status) {
    if (status.nat_status != kNatStatusUnknown) return false;
    log::info(kStatusTasksLog, "[AUTONAT] No probe response after 60s, assuming NAT closed");
    status.nat_status = kNatStatusClosed;
    return true;
  });
  if (decided_here && app) emit(*app, events::kNetworkStatus, JsonOrNull{});
}

Task<void> nostr_discovery_launcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                    Clock& clock, NostrDiscoveryRoutine discovery) {
  if (!discovery) co_return;
  co_await discovery(std::move(state), std::move(app), clock);
}

}  // namespace qb::desktop
