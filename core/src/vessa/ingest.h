// The storage role's fragment ingest: one worker task takes requests naming a CID from two
// bounded queues (the network task's, then the local one), admits those that lie in the
// node's shards and are neither held, running nor cooling down after a failure, and starts
// one fragment task per admitted CID (at most 12 at once). A fragment task streams the
// content from peers into the fragment's ".part" file, checks its SHA-256 against the CID,
// renames it into place with its MIME side file, records the row, tells the page and
// attests the fragment to the peer that pointed to it. Everything runs on the shared
// runtime; store and file work goes to the blocking pool, every wait to the given clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/async_mutex.h"
#include "base/src/channel.h"
#include "base/src/clock.h"
#include "base/src/guarded.h"
#include "base/src/runtime.h"
#include "core/src/storage/sqlite_store.h"
#include "core/src/vessa/config.h"
#include "core/src/vessa/ingest_request.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core::vessa {

inline constexpr const char* kIngestLogTarget = "quillbeam::vessa::ingest";

inline constexpr std::size_t kPeerIngestQueue = 256;
inline constexpr std::size_t kLocalIngestQueue = 32;
inline constexpr std::size_t kFetchSlots = 12;
inline constexpr std::chrono::seconds kFailureCooldown{600};
inline constexpr std::size_t kMaxRecentFailures = 50'000;
inline constexpr std::chrono::milliseconds kForegroundRecheck{500};
inline constexpr std::uint64_t kFetchChunkLength = 2 * 1024 * 1024;
inline constexpr std::uint64_t kMaxFetchSize = 50ull * 1024 * 1024 * 1024;
inline constexpr std::uint64_t kBytesPerGb = 1ull << 30;

// Where a fetch puts its content: the file it writes (created or truncated; removed on any
// failure) and the largest announced size it accepts (at most kMaxFetchSize).
struct FetchTarget {
  std::filesystem::path file;
  std::uint64_t size_cap = kMaxFetchSize;
};

// A fetched CID: its MIME type, size and the lower-case hex SHA-256 of the bytes written.
// The fetch does not compare the hash with the CID; the ingest does.
struct FetchedContent {
  std::string mime;
  std::uint64_t size = 0;
  std::string sha256;
};
using FetchOutcome = std::expected<FetchedContent, std::string>;

// The three operations the application lends the ingest; each may run from several
// fragment tasks at once.
struct IngestOps {
  // Streams `cid` into the target's file, asking the hint first.
  std::function<Task<FetchOutcome>(std::string cid, std::optional<p2p::PeerId> hint, FetchTarget)>
      fetch_fragment;
  std::function<void(const std::string& cid, std::uint64_t size)> on_fragment_stored;
  std::function<void(const std::string& cid, const p2p::PeerId& peer)> emit_attestation;
};

struct IngestInputs {
  asio::any_io_executor executor;
  asio::thread_pool* blocking = nullptr;  // must outlive the ingest
  std::shared_ptr<SqliteStore> store;
  std::filesystem::path data_dir;
  std::shared_ptr<AsyncLocked<VessaConfig>> config;
  IngestOps ops;
  // Unix milliseconds until which the on-demand media fetch has the network; none: no hold.
  std::shared_ptr<std::atomic<std::uint64_t>> foreground_until_ms;
  // The node itself: it is never asked for content nor sent an attestation.
  std::optional<p2p::PeerId> local_peer;
  Clock* clock = &Clock::real();
  // Bytes the fetch may announce at most, given the root; defaults to the free space of
  // the root's file system.
  std::function<std::uint64_t(const std::filesystem::path& root)> free_space;
  std::size_t max_recent_failures = kMaxRecentFailures;
};

// The CIDs whose last ingest failed, with when; at most `bound` of them (the oldest go
// first). Safe from any thread.
class FailureBook {
 public:
  explicit FailureBook(std::size_t bound = kMaxRecentFailures) : bound_(std::max<std::size_t>(bound, 1)) {}
  // True while `cid` failed less than the cool-down before `now`; an older entry is removed.
  // Past the bound, every entry older than the cool-down goes too.
  bool cooling(const std::string& cid, TimePoint now);
  void record(const std::string& cid, TimePoint now);
  std::size_t size() const;

 private:
  std::size_t bound_;
  Guarded<std::map<std::string, TimePoint>> entries_;
};

// What the worker shares with its fragment tasks.
struct IngestShared {
  IngestInputs in;
  FailureBook recent_failures;
  Guarded<std::set<std::string>> in_flight;
  Channel<char> fetch_slots;  // one token per free slot
  IngestShared(IngestInputs inputs);
};

// The worker's side of the two queues: the next request of the first queue, else of the
// second, waiting for either without losing a value. While it waits it keeps one receive
// outstanding on each queue, so a queue may hold one request more than its places. Used by
// one worker at a time.
class IngestIntake {
 public:
  IngestIntake(asio::any_io_executor ex, Channel<IngestRequest> first, Channel<IngestRequest> second);
  // None once a queue is closed and drained.
  Task<std::optional<IngestRequest>> next();

 private:
  struct Lane {
    Channel<IngestRequest> ch;
    bool waiting = false;  // a receive is outstanding
    bool closed = false;
    std::optional<IngestRequest> got = std::nullopt;  // what an outstanding receive brought
  };
  struct State {
    State(asio::any_io_executor ex, Channel<IngestRequest> a, Channel<IngestRequest> b)
        : executor(ex), lanes{Lane{std::move(a)}, Lane{std::move(b)}}, bell(ex, 2) {}
    asio::any_io_executor executor;
    std::mutex mu;
    Lane lanes[2];
    Channel<char> bell;
  };
  static Task<void> wait_on(std::shared_ptr<State> s, std::size_t lane);
  std::shared_ptr<State> s_;
};

// An admitted request: the CID in lower case, the shard prefix it is recorded under and
// the node's width and capacity at admission.
struct AdmittedFragment {
  IngestRequest request;
  std::string shard_prefix;
  std::uint8_t shard_bits = 0;
  std::uint32_t capacity_gb = 0;
};

// The first 16 characters of a CID (all of a shorter one), for log lines.
std::string_view short_cid(std::string_view cid);

// Admission of one request, in order: a CID once lower-cased, the role on and the CID in
// its shards, no cool-down, no stored row, not running (it then is). None drops it.
Task<std::optional<AdmittedFragment>> admit_ingest_request(IngestShared& shared, IngestRequest request);

// One fragment from fetch to attestation; the error text when it failed (and was logged
// and recorded as a failure). Takes the CID out of the running set when done.
Task<std::expected<void, std::string>> vessa_ingest_fragment(std::shared_ptr<IngestShared> shared,
                                                             AdmittedFragment fragment);

// Serves both queues, the first before the second, until either is closed.
Task<void> vessa_ingest_worker(std::shared_ptr<IngestShared> shared, Channel<IngestRequest> peer_rx,
                               Channel<IngestRequest> local_rx);

// Creates the queues (256 places, then 32), starts the worker and hands back
// (peer_ingest_tx, local_ingest_tx).
std::pair<Channel<IngestRequest>, Channel<IngestRequest>> spawn_vessa_ingest(IngestInputs inputs);

}  // namespace qb::core::vessa
