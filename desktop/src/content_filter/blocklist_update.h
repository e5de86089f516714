// The daily blocklist update: a background task that, 60 s after start and then 86400 s
// after each run ends, fetches the blocklist from the configured address and from every
// known hubra node, one source at a time, writes each source's well-formed entries into the
// store in one transaction, records when it last loaded, swaps the new entries into the
// in-memory sets at once and flags the listed media already on disk. A failure ends only
// its source (or its run); the task goes on until the process ends.
//
// The task runs on the shared runtime; its store work and the scan go to the blocking pool
// when one is given. Every wait and time limit runs on the given Clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/clock.h"
#include "base/src/result.h"
#include "base/src/runtime.h"
#include "core/src/json/stored_records.h"
#include "core/src/moderation/content_filter.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop::content_filter {

inline constexpr Duration kFirstBlocklistDelay = std::chrono::seconds(60);
inline constexpr Duration kBlocklistPeriod = std::chrono::seconds(86400);
// A longer list refuses its whole source.
inline constexpr std::size_t kMaxBlocklistEntries = 100000;
// How long a discovered hubra node has to name itself on "/health".
inline constexpr Duration kHubraConfirmLimit = std::chrono::seconds(5);

inline constexpr const char* kBlocklistUrlKey = "content_filter:blocklist_url";
inline constexpr const char* kLastUpdateKey = "content_filter:last_update";
inline constexpr const char* kHubraListFile = "hubra_nodes.txt";
inline constexpr const char* kBlocklistPath = "/blocklist.json";

// What the task reads and writes, all shared with the rest of the application.
struct BlocklistUpdater {
  std::filesystem::path data_dir;
  std::shared_ptr<core::SqliteStore> store;
  // The hubra nodes found so far; a node's API address counts only once the node is
  // confirmed (its peer id among `hubra_peer_ids` and named by its "/health" answer).
  AsyncCell<std::vector<HubraNodeView>> discovered_hubras;
  Cell<PeerIdSet> hubra_peer_ids;
  // The filter behind its outer lock; an empty slot skips the reloads.
  std::shared_ptr<SharedGuarded<std::shared_ptr<core::moderation::ContentFilterState>>> filter;
  Clock* clock = &Clock::real();
  asio::thread_pool* blocking = nullptr;  // none: store work runs on the task's own thread
};

// The updater over the application's shared state.
BlocklistUpdater blocklist_updater_for(const AppState& state, Clock& clock, asio::thread_pool* blocking);

// A source's entries split into those worth storing (the forms a check can match) and the
// number of the others.
struct BlocklistImport {
  std::vector<core::BlocklistEntry> entries;
  std::size_t skipped = 0;
};
BlocklistImport matchable_entries(const std::vector<core::json::BlocklistEntry>& parsed);

// The sources of one run in order, without repeats: the configured URL as it is, then
// "/blocklist.json" under each confirmed discovered hubra node and each line of the hubra
// list, both through the base-address normaliser.
Task<std::vector<std::string>> blocklist_sources(const BlocklistUpdater& updater);

// One run: a failed in-memory load is retried first, then every source is fetched and
// imported. After a run in which a source loaded, `content_filter:last_update` is written;
// after one that stored entries, the sets are reloaded and the media folders scanned.
Task<void> run_blocklist_update(const BlocklistUpdater& updater);

// The schedule around the runs; never returns.
Task<void> run_blocklist_updates(BlocklistUpdater updater);

}  // namespace qb::desktop::content_filter
