// HlsSegmentCache: packaged HLS files (init and media segments) in memory under their
// content ids, within a byte budget, least recently read evicted first; plus short-lived
// marks of failed and running packaging so one video is not packaged over and over.
// Not synchronised itself: one process-wide instance lives inside SharedHlsCache, whose
// lock serialises the media server and the main runtime.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/src/clock.h"
#include "base/src/encoding.h"
#include "core/src/hls/segmenter.h"

namespace qb::core::hls {

class HlsSegmentCache {
 public:
  static constexpr std::uint64_t kDefaultBudget = 536'870'912;  // 512 MiB
  static constexpr Duration kFailureTtl = std::chrono::seconds(120);
  static constexpr Duration kPackagingTtl = std::chrono::seconds(600);
  static constexpr std::size_t kFailedPruneAbove = 8191;

  explicit HlsSegmentCache(std::uint64_t max_bytes, Clock& clock = Clock::real());

  // A copy of the cached bytes (the entry becomes the most recently used), or none.
  std::optional<Bytes> get(const std::string& key);
  bool contains(const std::string& key) const;
  // Stores one file, evicting the least recently used; a file larger than the whole
  // budget is dropped and leaves the cache as it was.
  void insert(std::string key, Bytes data);
  // Caches every file of `pkg` in an order that keeps the requested file and the init
  // segment longest; returns a copy of the file named `key`, or none when the package
  // has no such file.
  std::optional<Bytes> insert_package(HlsPackage pkg, const std::string& key);

  bool recently_failed(const std::string& key);
  void mark_failed(const std::string& key);
  // True when the caller may package `key` now (no run started in the last 600 s).
  bool begin_packaging(const std::string& key);
  void end_packaging(const std::string& key);

  // Names used by the network task for the same operations.
  std::optional<Bytes> get_blob(const std::string& key) { return get(key); }
  bool failed_recently(const std::string& key) { return recently_failed(key); }
  bool try_start_regeneration(const std::string& key) { return begin_packaging(key); }

  std::uint64_t used_bytes() const { return used_bytes_; }
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::size_t size() const { return entries_.size(); }
  std::size_t failed_count() const { return failed_.size(); }

 private:
  struct Entry {
    Bytes data;
    TimePoint last_access;
    std::uint64_t touch = 0;  // orders accesses that share one clock reading
  };
  Clock& clock_;
  std::unordered_map<std::string, Entry> entries_;
  std::unordered_map<std::string, TimePoint> failed_;
  std::unordered_map<std::string, TimePoint> in_progress_;
  std::uint64_t used_bytes_ = 0;
  std::uint64_t touches_ = 0;
  std::uint64_t max_bytes_;
};

// The one cache of the process behind its lock, shared by reference counting. The lock
// is held only for the cache operations themselves: never across a wait, a packaging run
// or a write to a client. Safe from any thread.
class SharedHlsCache {
 public:
  explicit SharedHlsCache(std::uint64_t max_bytes = HlsSegmentCache::kDefaultBudget,
                          Clock& clock = Clock::real())
      : cache_(max_bytes, clock) {}

  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(cache_);
  }

 private:
  std::mutex mu_;
  HlsSegmentCache cache_;
};

inline std::shared_ptr<SharedHlsCache> new_hls_segment_cache(std::uint64_t max_bytes) {
  return std::make_shared<SharedHlsCache>(max_bytes);
}

}  // namespace qb::core::hls
