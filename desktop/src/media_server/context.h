// MediaServerContext: everything a connection of the loopback media server may use — its
// own store access, the data directory, the senders towards the download scheduler and
// the HLS segment fetch task, the shared HLS cache, the disk permits and the page origin.
// Built once by start-up; each connection gets a copy whose shared parts are shared.
// Every member is safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/src/clock.h"
#include "core/src/hls/segment_cache.h"
#include "desktop/src/platform/video_frame.h"

namespace qb::core {
class SqliteStore;
}

namespace qb::desktop::media_server {

inline constexpr const char* kLogTarget = "quillbeam_desktop::media_server";

// A request of the page to move a download to the byte it is waiting for.
struct SeekRequest {
  std::string cid;
  std::uint64_t byte_offset = 0;
};

// The store operations the server uses; each answers none for "no row" and for errors.
struct MediaServerStore {
  std::function<std::optional<std::string>(const std::string& key)> get_config;
  std::function<std::optional<std::string>(const std::string& cid)> get_media_path;
  std::function<std::optional<std::string>(const std::string& video_cid)> get_hls_manifest;
};

// The three operations from the media server's own store handle.
MediaServerStore media_server_store(std::shared_ptr<core::SqliteStore> store);

// A counting semaphore for disk-heavy work on the blocking threads.
class DiskPermits {
 public:
  explicit DiskPermits(std::uint32_t permits) : free_(permits) {}
  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }
  std::uint32_t available() const {
    std::lock_guard lock(mu_);
    return free_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint32_t free_;
};

// How long the routes wait for bytes that are still arriving.
struct WaitSettings {
  int partial_checks = 60;        // start of a range not yet downloaded
  int partial_growth_checks = 6;  // a present run that should grow
  Duration partial_interval = std::chrono::milliseconds(500);
  int hls_peer_attempts = 30;
  Duration hls_peer_interval = std::chrono::milliseconds(500);
  Duration header_timeout = std::chrono::seconds(60);
};

struct MediaServerContext {
  MediaServerStore store;
  std::filesystem::path data_dir;
  std::function<void(SeekRequest)> seek_tx;
  std::function<void(std::string)> hls_request_tx;
  std::shared_ptr<core::hls::SharedHlsCache> hls_cache;
  std::shared_ptr<DiskPermits> disk_permits;
  // The page's origins, the only ones CORS admits (the window's first; the test bridge's
  // beside it); empty sends no CORS header and admits any.
  std::vector<std::string> allowed_origins;
  platform::VideoFrameGrabber video_frames = platform::ffmpeg_video_frame_grabber();
  WaitSettings waits;
  Clock* clock = &Clock::real();
  std::uint16_t port = 0;  // set by the server from its listener
};

}  // namespace qb::desktop::media_server
