// The storage role's shard synchronisation: the node asks every known hubra node and
// storage peer which CIDs they hold under each of its shard prefixes, and hands each CID
// it does not hold yet to the ingest's local queue. A pass lists prefix by prefix, four
// listings at a time, and handles the results in job order, so a CID listed by several
// sources goes once, with the earliest source as the peer to ask. The loop passes 120 s
// after the start, then every 1800 s (60 s after a pass that found no source). Runs on the
// shared runtime; store reads go to the blocking pool, waits to the given clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/async_mutex.h"
#include "base/src/channel.h"
#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "core/src/storage/sqlite_store.h"
#include "core/src/vessa/config.h"
#include "core/src/vessa/ingest_request.h"
#include "core/src/vessa/registry.h"

namespace qb::core::vessa {

inline constexpr const char* kSyncLogTarget = "quillbeam::vessa::sync";
inline constexpr std::chrono::seconds kSyncFirstDelay{120};
inline constexpr std::chrono::seconds kSyncPeriod{1800};
inline constexpr std::chrono::seconds kSyncRetryWithoutSources{60};
inline constexpr std::chrono::seconds kSyncToggleDelay{3};
inline constexpr std::size_t kSyncBatch = 4;

struct VessaSyncSource {
  p2p::PeerId peer_id;
  std::string role;  // "hubra" or "vessa", for the log lines
  bool operator==(const VessaSyncSource&) const = default;
};

using ShardListResult = std::expected<std::vector<std::string>, std::string>;
using ShardLister = std::shared_ptr<
    const std::function<Task<ShardListResult>(p2p::PeerId peer, std::string prefix, std::uint8_t bits)>>;
using SyncSourceCollector = std::shared_ptr<const std::function<Task<std::vector<VessaSyncSource>>()>>;

struct SyncInputs {
  asio::any_io_executor executor;
  asio::thread_pool* blocking = nullptr;  // must outlive the loop
  std::shared_ptr<SqliteStore> store;
  std::shared_ptr<AsyncLocked<VessaConfig>> config;
  ShardLister lister;
  SyncSourceCollector sources;
  std::optional<Channel<IngestRequest>> ingest;  // the local queue
  Clock* clock = &Clock::real();
};

// The sources, in order: the hubra nodes whose peer-id texts parse, then the registry's
// storage peers not listed yet; never the node itself.
std::vector<VessaSyncSource> collect_vessa_sync_sources(std::span<const std::string> hubra_peer_ids,
                                                        std::span<const VessaPeer> registry,
                                                        const p2p::PeerId& own);

struct SyncPassReport {
  std::chrono::seconds next_delay = kSyncPeriod;
  std::uint64_t enqueued = 0;
  std::uint64_t unique = 0;
  std::uint64_t total_reported = 0;
  std::uint64_t errors = 0;
};

Task<SyncPassReport> vessa_sync_pass(const SyncInputs& in);

Task<void> vessa_sync_loop(SyncInputs in);
void spawn_vessa_sync_loop(SyncInputs in);

}  // namespace qb::core::vessa
