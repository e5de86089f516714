// The download scheduler's shared vocabulary: its constants, the job it is given, the state
// of one running chunked transfer, and the seam through which it reaches the network, so
// that tests can script every answer and its latency. Everything here is touched by the
// scheduler's one task; only SchedulerContext's cells are shared with other tasks.
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/src/clock.h"
#include "base/src/encoding.h"
#include "base/src/runtime.h"
#include "desktop/src/download_scheduler/part_file.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/network/network_command.h"
#include "desktop/src/state/network_handle.h"
#include "p2p/src/core/notify.h"

namespace qb::desktop {
struct AppState;
}

namespace qb::desktop::download_scheduler {

inline constexpr const char* kLog = "quillbeam_desktop::download_scheduler";

inline constexpr std::uint64_t kChunkSize = 2'097'152;  // 2 MiB
// A size a peer names is believed only up to this when no message records the size.
inline constexpr std::uint64_t kLargestBelievedTotal = 64ull << 30;
// Nor is a size a message records believed beyond this.
inline constexpr std::uint64_t kLargestRecordedTotal = 1ull << 40;
inline constexpr std::size_t kMaxActiveDownloads = 8;
inline constexpr std::size_t kNormalModeBudget = 16;
inline constexpr Duration kBackoff[] = {15s, 30s, 60s, 120s, 120s};
inline constexpr Duration kFastFailLimit = 8s;
inline constexpr Duration kStallLimit = 90s;
inline constexpr Duration kNoProgressPause = 500ms;
inline constexpr Duration kNoPeerPause = 5s;
inline constexpr Duration kTickPause = 50ms;
inline constexpr Duration kProgressInterval = 500ms;
// How often a running download looks whether another road filed its file meanwhile.
inline constexpr Duration kFiledCheckEvery = 1s;

// Transfer start.
inline constexpr Duration kRolesQueryEmptyLimit = 2s;
inline constexpr Duration kRolesQueryLimit = 300ms;
inline constexpr Duration kStartProviderLimit = 1500ms;
inline constexpr std::size_t kProviderLookupPermits = 3;
inline constexpr Duration kMetaLimit = 45s;
inline constexpr Duration kMetaCollection = 1s;
inline constexpr Duration kChunkLimit = 60s;

// Source search.
inline constexpr Duration kProviderRefreshEvery = 60s;
inline constexpr Duration kRefreshLookupLimit = 3s;
inline constexpr Duration kRecoveryLookupLimit = 5s;
inline constexpr Duration kRecoveryPeersLimit = 3s;
inline constexpr std::size_t kRecoveryPeerCount = 4;

inline constexpr std::uint64_t kFailuresBeforeRemoval = 4;  // the fifth removes the peer

// Whether a peer's error answer says it cannot serve this file at all ("not found", "read
// error: not available", no chunked protocol): asking it again in the same download is
// pointless.
bool lacks_file(std::string_view error);

using DownloadJob = DownloadRequest;

// The network as the scheduler uses it. No method applies a time-out of its own: callers
// bound every wait with their clock. Every method may be called from the scheduler's task
// while others of its calls are outstanding.
class DownloadNetwork {
 public:
  virtual ~DownloadNetwork() = default;
  virtual Task<std::expected<MediaMeta, std::string>> request_media_meta(PeerId peer, std::string cid) = 0;
  // The bytes a peer sent for [offset, offset + length); an error text otherwise (an answer
  // for another offset is an error).
  virtual Task<std::expected<Bytes, std::string>> request_media_chunk(PeerId peer, std::string cid,
                                                                      std::uint64_t offset,
                                                                      std::uint32_t length) = 0;
  virtual Task<PeerSet> find_media_providers(std::string cid) = 0;
  // Every connected peer in the network layer's order.
  virtual Task<std::vector<PeerId>> connected_peers() = 0;
  // The connected peers that are neither server-role nor storage-role peers.
  virtual Task<std::vector<PeerId>> connected_peers_with_roles() = 0;
  // Waits for room on the command channel; a closed channel is ignored.
  virtual Task<void> start_providing(std::string cid) = 0;
  // Never waits: a full or closed channel drops it.
  virtual void request_media_from_all_now(std::string cid) = 0;
  // Peers recorded as holding `cid` within the last 300 s.
  virtual std::vector<PeerId> known_media_sources(const std::string& cid) = 0;
};

// The production seam over the application's network handle.
std::shared_ptr<DownloadNetwork> network_handle_download_network(NetworkHandle handle);

// What every part of the scheduler reads: fixed for the run, shared by pointer.
struct SchedulerContext {
  std::filesystem::path data_dir;
  PeerId local_peer;
  std::shared_ptr<AppState> state;  // store, filter, registry, attestations, control cells
  std::shared_ptr<AppHandle> app;   // events
  Clock* clock = &Clock::real();
  asio::thread_pool* blocking = nullptr;  // file work; the scheduler awaits it
  DownloadNetwork* net = nullptr;
  // Keeps the network alive for requests still running when the scheduler ends (may be null).
  std::shared_ptr<DownloadNetwork> net_keep = {};

  // Emits `name` with a compact JSON payload; a missing or failing emitter is ignored.
  void emit(std::string_view name, std::string payload_json) const;
};

// Runs file work on the blocking pool and awaits it; inline on the task when the context
// has no pool (the unit tests). `fn` must capture only values and pointers.
template <class F>
auto file_work(const SchedulerContext& ctx, F fn) -> Task<std::invoke_result_t<F>> {
  if (!ctx.blocking) co_return fn();
  // The pool gets only a pointer: a closure with owning captures handed through the pool's
  // coroutine is destroyed twice by g++ 12. `fn` stays in this frame until the work is done.
  F* work = &fn;
  auto call = [work] { return (*work)(); };
  Task<std::invoke_result_t<F>> pooled = run_blocking(*ctx.blocking, call);
  co_return co_await std::move(pooled);
}

// Results of concurrent operations, taken in arrival order by one waiting coroutine. All its
// users run on one strand (the scheduler's). A wait can be cut short by a deadline without
// losing anything: nothing is received from a channel, so nothing is cancelled mid-way.
template <class T>
class Inbox {
 public:
  explicit Inbox(asio::any_io_executor ex) : notify_(ex) {}

  void push(T value) {
    items_.push_back(std::move(value));
    notify_.notify_all();
  }
  bool empty() const { return items_.empty(); }
  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // Returns once an item is there, or once `deadline` (when given) passed on `clock`.
  Task<void> wait(Clock& clock, std::optional<TimePoint> deadline) {
    using namespace asio::experimental::awaitable_operators;
    if (!items_.empty()) co_return;
    if (!deadline) {
      co_await notify_.wait();
      co_return;
    }
    if (clock.now() >= *deadline) co_return;
    co_await (notify_.wait() || clock.wait_until(*deadline));
  }

 private:
  std::deque<T> items_;
  p2p::Notify notify_;
};

// One chunk request's end.
struct ChunkOutcome {
  enum class Kind { kData, kError, kTimeout };
  Kind kind = Kind::kTimeout;
  Bytes data;         // kData
  std::string error;  // kError
};

// A look at the disk for a running download's file, made beside the transfer: its answer
// is read when it has come, so no request waits for it. Touched on the scheduler's strand.
struct FiledLook {
  bool pending = false;
  bool found = false;
};

// One running chunked download.
struct SwarmTransfer {
  std::string cid;
  std::vector<PeerId> peers;  // no duplicates, never the local peer
  std::string mime;           // checked: a token/token type or application/octet-stream
  std::vector<std::uint8_t> bitmap;  // one entry per chunk, 1 = stored
  std::filesystem::path partmeta_path;
  std::filesystem::path part_path;
  TimePoint last_provider_search{};
  TimePoint last_progress{};
  std::unordered_map<PeerId, std::uint64_t> failure_counts;
  // Peers that answered they lack the file: never asked again in this download.
  std::unordered_set<PeerId> refused;
  TimePoint last_filed_check{};
  std::shared_ptr<FiledLook> filed_look = std::make_shared<FiledLook>();
  std::uint64_t total_size = 0;
  std::uint64_t cursor = 0;
  std::uint64_t window_counter = 0;
  std::shared_ptr<PartFile> file;  // open for reading and writing while the transfer runs
  std::uint64_t bytes_received = 0;
  bool paused = false;

  // Peers whose bytes were stored in this run of the transfer; a failed verification
  // makes them the CID's suspects.
  std::unordered_set<PeerId> contributors;
  // When media-progress last went out (none: not yet).
  std::optional<TimePoint> last_progress_event;

  std::uint64_t chunk_count() const { return bitmap.size(); }
  bool complete() const;
  // Exactly what chunk `index` must carry: min(2 MiB, total - offset); 0 past the end.
  std::uint64_t chunk_length(std::uint64_t index) const;
};

// Peers that sent chunks of a download whose verification failed, by CID. The next start of
// that CID prefers any other peer that has the file.
using SuspectSources = std::map<std::string, std::unordered_set<PeerId>>;

// Up to `max` missing chunk indexes in wrap-around order from `start`.
std::vector<std::uint64_t> next_missing_chunks(const std::vector<std::uint8_t>& bitmap, std::uint64_t start,
                                               std::uint64_t max);

// The first 16 characters of a CID (all of a shorter text), as log lines show it.
std::string cid_prefix(std::string_view cid);
// A list of peers as log lines show it: [PeerId("..."), PeerId("...")].
std::string peer_list_text(const std::vector<PeerId>& peers);

// `media-progress` {"cid","bytes_received","total_size"}.
std::string progress_payload(std::string_view cid, std::uint64_t bytes_received, std::uint64_t total);

}  // namespace qb::desktop::download_scheduler
