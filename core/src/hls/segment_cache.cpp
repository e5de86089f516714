/*
 * Holds byte blobs by key and keeps their summed sizes within a budget: an insert adds the new
 * entry first, then drops the oldest ones until the sum fits. Reads and inserts stamp an entry
 * with the clock time and a running counter, and eviction compares those two. insert_package feeds
 * a whole package through insert, so the order of its calls decides what survives. Two separate
 * maps keep time stamps of failed and running packaging; storing a file also clears the failure
 * mark of its key.
 */
#include "core/src/hls/segment_cache.h"

#include <algorithm>
#include <vector>

namespace qb::core::hls {

HlsSegmentCache::HlsSegmentCache(std::uint64_t max_bytes, Clock& clock)
    : clock_(clock), max_bytes_(max_bytes) {}

std::optional<Bytes> HlsSegmentCache::get(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  it->second.last_access = clock_.now();
  it->second.touch = ++touches_;
  return it->second.data;
}

bool HlsSegmentCache::contains(const std::string& key) const { return entries_.contains(key); }

void HlsSegmentCache::insert(std::string key, Bytes data) {
  if (data.size() > max_bytes_) return;
  failed_.erase(key);
  // The old size comes off before the new one is added, so a key is not counted twice: replacing
  // 10 bytes with 4 takes the sum down by 10, then up by 4.
  if (auto it = entries_.find(key); it != entries_.end()) {
    used_bytes_ -= std::min<std::uint64_t>(used_bytes_, it->second.data.size());
    entries_.erase(it);
  }
  used_bytes_ += data.size();
  entries_.insert_or_assign(key, Entry{std::move(data), clock_.now(), ++touches_});
  while (used_bytes_ > max_bytes_ && !entries_.empty()) {
    // The entry just inserted is the newest, so it goes only when it is alone.
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      const auto& e = it->second;
      const auto& o = oldest->second;
      if (e.last_access < o.last_access || (e.last_access == o.last_access && e.touch < o.touch)) oldest = it;
    }
    used_bytes_ -= std::min<std::uint64_t>(used_bytes_, oldest->second.data.size());
    entries_.erase(oldest);
  }
}

std::optional<Bytes> HlsSegmentCache::insert_package(HlsPackage pkg, const std::string& key) {
  const std::size_t n = std::min(pkg.segments.size(), pkg.segment_cids.size());
  std::optional<std::size_t> requested;
  for (std::size_t i = 0; i < n; ++i) {
    if (pkg.segment_cids[i] == key) {
      requested = i;
      break;
    }
  }
  std::optional<Bytes> result;
  // Copied here because the insert at the end moves the data away.
  if (requested) result = pkg.segments[*requested].data;
  // Before the requested one in playlist order, then the rest from the end backwards,
  // so eviction takes the furthest behind first and the furthest ahead next.
  for (std::size_t i = 0; requested && i < *requested; ++i) {
    insert(pkg.segment_cids[i], std::move(pkg.segments[i].data));
  }
  // With five segments and index 2 requested, the order is 0, 1, 4, 3, init, 2.
  const std::size_t after_from = requested ? *requested + 1 : 0;
  for (std::size_t i = n; i > after_from; --i) {
    insert(pkg.segment_cids[i - 1], std::move(pkg.segments[i - 1].data));
  }
  if (key == pkg.init_cid) {
    result = pkg.init_segment;
    insert(pkg.init_cid, std::move(pkg.init_segment));
    return result;
  }
  insert(pkg.init_cid, std::move(pkg.init_segment));
  if (requested) insert(pkg.segment_cids[*requested], std::move(pkg.segments[*requested].data));
  return result;
}

bool HlsSegmentCache::recently_failed(const std::string& key) {
  auto it = failed_.find(key);
  if (it == failed_.end()) return false;
  if (clock_.now() - it->second < kFailureTtl) return true;
  failed_.erase(it);
  return false;
}

void HlsSegmentCache::mark_failed(const std::string& key) {
  const auto now = clock_.now();
  if (failed_.size() > kFailedPruneAbove) {
    std::erase_if(failed_, [&](const auto& kv) { return now - kv.second >= kFailureTtl; });
    if (failed_.size() > kFailedPruneAbove) failed_.clear();
  }
  failed_[key] = now;
}

bool HlsSegmentCache::begin_packaging(const std::string& key) {
  const auto now = clock_.now();
  auto it = in_progress_.find(key);
  // A run that did not reach end_packaging blocks its key until the stamp is 600 s old.
  if (it != in_progress_.end() && now - it->second < kPackagingTtl) return false;
  in_progress_[key] = now;
  return true;
}

void HlsSegmentCache::end_packaging(const std::string& key) { in_progress_.erase(key); }

}  // namespace qb::core::hls
