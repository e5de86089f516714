// An asynchronous byte stream with half-close, the shape every request-response codec
// reads and writes (libp2p substreams implement it), plus an in-memory pipe for tests.
// A stream is used by one coroutine at a time per direction.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/encoding.h"
#include "base/src/runtime.h"

namespace qb::io {

enum class ErrorKind {
  invalid_data,
  unexpected_eof,
  write_zero,
  broken_pipe,
  connection_reset,
  timed_out,
  other,
};

struct IoError {
  ErrorKind kind = ErrorKind::other;
  std::string message;
  const std::string& text() const { return message; }
};

template <class T>
using IoResult = std::expected<T, IoError>;

inline std::unexpected<IoError> io_fail(ErrorKind kind, std::string message) {
  return std::unexpected(IoError{kind, std::move(message)});
}
// An error of kind invalid data carrying its own copy of `text`.
inline IoError invalid_data_error(std::string text) { return IoError{ErrorKind::invalid_data, std::move(text)}; }

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads up to buf.size() bytes; 0 means the other side finished writing.
  virtual Task<IoResult<std::size_t>> read_some(std::span<std::uint8_t> buf) = 0;
  // As read_some, appending up to `max` bytes to `out`. A stream that buffers what it
  // received copies from there, without zeroing the room in `out` first.
  virtual Task<IoResult<std::size_t>> read_append(Bytes& out, std::size_t max);
  // Fills all of `buf`, as read_exact does (on an error its bytes are unspecified). A
  // stream may hold `buf` while it waits and land a long read in it directly, instead of
  // copying it out of a buffer of its own; `buf` is back when the call returns.
  virtual Task<IoResult<void>> read_exact_into(Bytes& buf);
  // Writes some of `data`; returns how much was taken (0 only for an empty `data`).
  virtual Task<IoResult<std::size_t>> write_some(ByteSpan data) = 0;
  // Ends our direction: the other side reads end of stream after the buffered bytes.
  virtual Task<IoResult<void>> close_write() = 0;
};

// Fills `buf` exactly; an early end of stream is an unexpected_eof error.
Task<IoResult<void>> read_exact(ByteStream& s, std::span<std::uint8_t> buf);
// Exactly `n` bytes, as read_exact.
Task<IoResult<Bytes>> read_exact_bytes(ByteStream& s, std::size_t n);
// Writes every byte; a write that takes nothing is a write_zero error.
Task<IoResult<void>> write_all(ByteStream& s, ByteSpan data);
// Reads until end of stream; more than `limit` bytes is an invalid_data error saying
// `too_long`.
Task<IoResult<Bytes>> read_to_end(ByteStream& s, std::size_t limit,
                                  std::string_view too_long = "stream longer than limit");

// Two connected in-memory ends; each direction buffers up to `capacity` bytes.
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> memory_pipe(
    asio::any_io_executor ex, std::size_t capacity = 64 * 1024);

}  // namespace qb::io
