// A byte stream that replays fixed input in pieces of varying size, for the targets that
// drive stream readers, and the check that turns a broken property into a crash.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/src/byte_stream.h"

namespace qb::fuzz {

// Hands out fixed bytes in pieces whose sizes follow a small generator, then end of stream.
// Everything written is kept, and the close is recorded.
class ReplayStream final : public io::ByteStream {
 public:
  ReplayStream(ByteSpan input, std::uint8_t seed) : input_(input), state_(seed | 1u) {}

  Task<io::IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) override {
    std::size_t left = input_.size() - pos_;
    state_ = state_ * 1103515245u + 12345u;
    std::size_t piece = 1 + (state_ >> 16) % 9;
    std::size_t n = std::min({buf.size(), left, piece});
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  Task<io::IoResult<std::size_t>> write_some(ByteSpan data) override {
    if (closed_) co_return io::io_fail(io::ErrorKind::broken_pipe, "write after close");
    written_.insert(written_.end(), data.begin(), data.end());
    co_return data.size();
  }
  Task<io::IoResult<void>> close_write() override {
    closed_ = true;
    co_return io::IoResult<void>{};
  }

  const Bytes& written() const { return written_; }
  bool closed() const { return closed_; }

 private:
  ByteSpan input_;
  std::size_t pos_ = 0;
  std::uint32_t state_;
  Bytes written_;
  bool closed_ = false;
};

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace qb::fuzz
