// The storage role's local bootstrap scan: every CID that the node's stored messages
// reference and that is not yet a fragment goes to the ingest's local queue, with the
// message's sender as the peer to ask (none for the node's own messages) and its MIME type.
// The ingest decides about shards, duplicates and failures. A periodic task (30 s after
// the start, then every 1800 s) and a one-shot run share one pass. Runs on the shared
// runtime; store reads go to the blocking pool, waits to the given clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/src/async_mutex.h"
#include "base/src/channel.h"
#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "core/src/storage/sqlite_store.h"
#include "core/src/vessa/config.h"
#include "core/src/vessa/ingest_request.h"

namespace qb::core::vessa {

inline constexpr const char* kBootstrapLogTarget = "quillbeam::vessa::bootstrap";
inline constexpr std::chrono::seconds kBootstrapFirstDelay{30};
inline constexpr std::chrono::seconds kBootstrapPeriod{1800};
inline constexpr std::chrono::seconds kBootstrapOneShotDelay{1};

struct BootstrapInputs {
  asio::any_io_executor executor;
  asio::thread_pool* blocking = nullptr;  // must outlive the task
  std::shared_ptr<SqliteStore> store;
  std::shared_ptr<AsyncLocked<VessaConfig>> config;
  std::optional<Channel<IngestRequest>> ingest;  // the local queue
  std::optional<p2p::PeerId> local_peer;
  Clock* clock = &Clock::real();
};

struct BootstrapCounts {
  std::uint64_t total = 0;
  std::uint64_t enqueued = 0;
  std::uint64_t already = 0;
};

// One pass; none when the role was off or the listing failed (no summary line then).
Task<std::optional<BootstrapCounts>> run_bootstrap_scan_pass(const BootstrapInputs& in);

Task<void> vessa_bootstrap_scan(BootstrapInputs in);
void spawn_vessa_bootstrap_scan(BootstrapInputs in);
// A second's wait, one pass, done.
Task<void> vessa_bootstrap_local_scan(BootstrapInputs in);

}  // namespace qb::core::vessa
