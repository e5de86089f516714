// Large byte buffers kept for reuse. A freed megabyte goes back to the system, and the next
// one costs a page fault for every 4 KiB it touches; a transfer receives a chunk of that
// size after another, so its buffers are handed back here and taken again. The pool keeps
// a bounded number, each within bounds of capacity, and frees whatever it does not keep.
// Safe from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "base/src/encoding.h"

namespace qb {

class BufferPool {
 public:
  BufferPool(std::size_t max_kept, std::size_t min_capacity, std::size_t max_capacity);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // A buffer of `n` bytes: the smallest kept one with room for them that is at most twice
  // that, or a new one. A kept buffer's bytes are what its last user left there (only the
  // part it grows by is zeroed), so the taker must overwrite all of them: zeroing a
  // megabyte that is about to be written costs as much as writing it.
  Bytes take(std::size_t n);
  // Keeps `buffer` as it is when its capacity is within bounds and the pool has room;
  // frees it otherwise.
  void give(Bytes&& buffer);
  std::size_t kept() const;
  // Frees every kept buffer.
  void clear();

 private:
  const std::size_t max_kept_, min_capacity_, max_capacity_;
  mutable std::mutex mu_;
  std::vector<Bytes> kept_;
};

// The process's pool for transfer chunks: eight buffers of 256 KiB to 4 MiB. Reads of at
// least kPooledChunkMin bytes take from it; the code that consumes a chunk gives it back.
inline constexpr std::size_t kPooledChunkMin = 256 * 1024;
BufferPool& chunk_buffers();

}  // namespace qb
