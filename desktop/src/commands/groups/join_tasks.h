// The background work a join starts and nothing cancels: the GroupAnnounce on the directory
// topic, the history and proper name from the listed hubra nodes, and the fall-back that
// asks peers and hubra peers for the group's history over the sync protocol. Each task runs
// once on the shared runtime beside the command that started it, with its own references to
// the state's cells (JoinTaskParts), so it outlives the command; every pause runs on the
// network handle's clock. Nothing here holds a lock across a wait.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "core/src/storage/sqlite_store.h"
#include "core/src/wire/records.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/network_handle.h"

namespace qb::desktop {

inline constexpr Duration kJoinAnnounceDelay = std::chrono::seconds(5);
// The history task waits for a hubra list to appear: this many readings, this far apart.
inline constexpr int kHistoryListReadings = 6;
inline constexpr Duration kHistoryListPause = std::chrono::seconds(5);
inline constexpr Duration kFallbackSyncDelay = std::chrono::milliseconds(500);
inline constexpr Duration kFallbackHubraDelay = std::chrono::seconds(3);

// What the join's tasks keep of the application state.
struct JoinTaskParts {
  std::shared_ptr<core::SqliteStore> store;
  NetworkHandle network;
  std::filesystem::path data_dir;
  PeerId local_peer_id;
  Cell<PeerIdSet> hubra_peer_ids;
  std::shared_ptr<AppHandle> app;  // null: events are dropped
};
JoinTaskParts join_task_parts(const AppState& state, std::shared_ptr<AppHandle> app);

// After kJoinAnnounceDelay publishes `record` as a GroupAnnounce on "qlbm3/directory" (a
// publish that never waits) and logs "[JOIN] GroupAnnounce broadcast for '{}'". A group no
// longer joined by then, or an encoding failure, ends it silently.
Task<void> group_announce_task(JoinTaskParts parts, core::Group record);

// Asks every listed hubra node, in file order, for the group's name and its history page.
// A name replaces only a placeholder name of the joined group (then "groups-changed" with
// "name-updated"); the page's messages pass the hubra message check and only those not yet
// held are stored, and when there were any the count is logged and "new-message" "sync"
// emitted. Once the group is no longer joined nothing is stored or renamed. Waits up to six
// readings, 5 s apart, for a list to appear; ends silently without one.
Task<void> sync_group_history_from_hubra(JoinTaskParts parts, std::string group_id);

// After 500 ms asks the network task to sync the group from user peers, then 3 s later asks
// each peer recognised as a hubra node for the group's full history.
Task<void> hubra_fallback_sync(JoinTaskParts parts, std::string group_id);

}  // namespace qb::desktop
