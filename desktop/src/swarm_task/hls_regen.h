// Packaging a stored video again when a peer asks for one of its HLS blobs that is no longer
// on disk: the lookup answers from the shared blob cache or starts one background run, and
// runs go one at a time through a single permit, so a burst of requests for the segments of
// one video packages it once. The lookup runs on the network task; packaging runs on the
// blocking pool.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/src/channel.h"
#include "core/src/hls/segment_cache.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::desktop {

// The one permit of the process and who waits for it.
class HlsRegenPermit {
 public:
  // Beyond this many runs waiting for the permit, a lookup starts none.
  static constexpr std::size_t kMaxWaiting = 16;

  explicit HlsRegenPermit(asio::any_io_executor ex);

  std::size_t waiting() const { return waiting_.load(); }
  // Packaging runs done so far.
  std::size_t runs() const { return runs_.load(); }

  // Takes a place in the queue; false when it is full.
  bool try_enqueue();
  // Waits for the permit, leaving the queue once it has it.
  Task<void> acquire();
  void release();
  void count_run() { ++runs_; }

 private:
  Channel<bool> token_;
  std::atomic<std::size_t> waiting_{0};
  std::atomic<std::size_t> runs_{0};
};

// What one background run needs; every member is shared or copied, so the run outlives the
// event that started it.
struct HlsRegenContext {
  std::shared_ptr<core::SqliteStore> store;
  std::filesystem::path data_dir;
  std::filesystem::path media_root;
  std::shared_ptr<core::hls::SharedHlsCache> cache;
  std::shared_ptr<HlsRegenPermit> permit;
  asio::thread_pool* blocking = nullptr;  // none: packaging runs in place (tests)
  asio::any_io_executor executor;         // where the background run lives
};

// The package of the newest stored message (groups in store order) whose HLS init or
// segment CID is `cid` and whose source video is on disk and packages; none otherwise.
// A video above the streamed bound is never read whole: the package then holds only the
// init segment and the asked segment (its duration left at 0). Blocking: store reads, the
// file reads and the packaging.
std::optional<core::hls::HlsPackage> regenerate_hls_for_message(const core::SqliteStore& store,
                                                                const std::filesystem::path& data_dir,
                                                                const std::filesystem::path& media_root,
                                                                const std::string& cid);

// The cached blob of `cid`; otherwise none, after starting a background run unless the CID
// failed within 120 s, a run for it started within 600 s, or too many runs wait already.
// A text that is not a content id starts nothing.
std::optional<Bytes> hls_blob_or_regenerate(const HlsRegenContext& ctx, const std::string& cid);

}  // namespace qb::desktop
