// The availability of the media this node refers to (every shared file and every media CID
// of a stored message): a one-pass DHT announcement of the files held here, and a periodic
// census of who holds each CID, kept in `holder_lists` for the page and used to ask the
// hubra nodes to pin what has too few copies. Both are background tasks started once by the
// network start; every pause is taken on the given clock. The census locks
// `hubra_peer_ids` before `holder_lists` and never holds either across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

inline constexpr Duration kProviderAnnounceDelay = std::chrono::seconds(30);
inline constexpr Duration kProviderAnnouncePause = std::chrono::seconds(2);
inline constexpr Duration kHealthDelay = std::chrono::seconds(45);
inline constexpr Duration kHealthChunkPause = std::chrono::milliseconds(500);
inline constexpr Duration kHealthPeriod = std::chrono::seconds(300);
// Provider lookups in flight at once, and so the size of one census chunk.
inline constexpr std::size_t kHealthChunkSize = 10;
// Fewer copies than this outside the hubra nodes and a CID is at risk.
inline constexpr std::uint64_t kHealthyReplicas = 5;

// One pass 30 s after the start: starts providing, 2 s apart, every referenced CID whose
// file is found here and is not empty; logs how many were announced and how many skipped.
// With nothing referenced it ends silently.
Task<void> media_provider_announcer(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                    Clock& clock);

// From 45 s after the start, then 300 s after each cycle: looks up the DHT providers of every
// referenced CID (10 at a time, 500 ms after each chunk) and records as holders those that
// are this node or connected at the start of the cycle, as replicas those that are no hubra
// node. Entries of CIDs the cycle did not list are dropped. Then logs, emits
// "health-updated" and sends one pin request for every CID with fewer than 5 replicas.
// Never ends.
Task<void> health_updater_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Clock& clock);

}  // namespace qb::desktop
