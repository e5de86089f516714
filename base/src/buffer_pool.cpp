#include "base/src/buffer_pool.h"

#include <utility>

namespace qb {

namespace {

// A kept buffer serves a request it can hold without being more than twice its size: a
// small read that the reader keeps must not pin a large buffer.
bool fits(std::size_t capacity, std::size_t n) { return capacity >= n && capacity / 2 <= n; }

}  // namespace

BufferPool::BufferPool(std::size_t max_kept, std::size_t min_capacity, std::size_t max_capacity)
    : max_kept_(max_kept), min_capacity_(min_capacity), max_capacity_(max_capacity) {
  kept_.reserve(max_kept_);
}

Bytes BufferPool::take(std::size_t n) {
  Bytes out;
  {
    std::lock_guard lock(mu_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it)
      if (fits(it->capacity(), n) && (best == kept_.end() || it->capacity() < best->capacity())) best = it;
    if (best != kept_.end()) {
      out = std::move(*best);
      *best = std::move(kept_.back());
      kept_.pop_back();
    }
  }
  out.resize(n);
  return out;
}

void BufferPool::give(Bytes&& buffer) {
  const std::size_t cap = buffer.capacity();
  if (cap < min_capacity_ || cap > max_capacity_) {
    Bytes().swap(buffer);
    return;
  }
  Bytes dropped;
  {
    std::lock_guard lock(mu_);
    if (kept_.size() < max_kept_) {
      kept_.push_back(std::move(buffer));
      return;
    }
    dropped = std::move(buffer);
  }
  // Freed outside the lock.
}

std::size_t BufferPool::kept() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}

void BufferPool::clear() {
  std::vector<Bytes> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(kept_);
    kept_.reserve(max_kept_);
  }
}

BufferPool& chunk_buffers() {
  // Never destroyed: chunks may still be given back while the process exits.
  static BufferPool* pool = new BufferPool(8, kPooledChunkMin, 4 * 1024 * 1024);
  return *pool;
}

}  // namespace qb
