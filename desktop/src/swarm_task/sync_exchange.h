// The network task's side of the group history protocol: it serves history pages from the
// store, oldest first from the asker's cursor second on, and imports the answers to its own
// requests (messages, likes and reports of the asked group only, weighed by this node),
// asking for the next page while full pages bring messages it did not hold or reach a later
// second. An exchange that runs to its last page, every page of it stored, extends the
// group's mark of whole history, where the next delta starts. Called only on the network
// task.
#pragma once

#include <cstddef>

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

using SyncEvent = core::RequestResponse<core::SyncCodec>::Event;

// Messages read per request at most, and the page size from which the asker goes on.
inline constexpr std::int64_t kSyncPageLimit = 5000;
inline constexpr std::size_t kSyncNextPageMin = 50;
inline constexpr Duration kSyncNextPageDelay = std::chrono::milliseconds(500);

void handle_sync_event(SyncEvent event, NetworkTaskState& state);

inline constexpr Duration kAutoSyncDelay = std::chrono::seconds(2);
inline constexpr Duration kAutoSyncPace = std::chrono::seconds(1);
inline constexpr Duration kAutoSyncInterval = std::chrono::seconds(30);
inline constexpr Duration kForegroundPoll = std::chrono::milliseconds(500);

// What a delta sync with a new peer needs, shared with the application so that the task
// outlives the event that started it.
struct AutoSyncContext {
  NetworkHandle net;
  std::shared_ptr<core::SqliteStore> store;
  Cell<PeerIdSet> bootstrap_peers;
  Cell<std::optional<std::string>> current_group;
  AtomicCell<std::uint64_t> foreground_until_ms;  // Unix milliseconds
};

// The stored groups in request order: the open group first (swapped with the first), the
// rest in store order.
std::vector<std::string> auto_sync_order(std::vector<std::string> group_ids,
                                         const std::optional<std::string>& current);

// Two seconds after a connection, asks the peer for each stored group's messages from where
// its history is known to be whole, the open group first, one second apart, each after any
// foreground transfer.
Task<void> auto_sync_with_peer(AutoSyncContext ctx, PeerId peer);

// Starts the delta sync with a new non-bootstrap peer, at most once per peer within 30 s.
void start_auto_sync(NetworkTaskState& state, const PeerId& peer);

}  // namespace qb::desktop
