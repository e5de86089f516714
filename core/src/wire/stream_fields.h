// Field readers and a field writer for the request-response codecs: big-endian integers,
// u32-counted strings and byte fields whose count is checked against an inclusive limit
// before any room is made, and one buffered writer that sends a record and closes. Every
// format error is an invalid-data I/O error with a fixed text; an early end of stream is
// unexpected_eof. Stateless; each stream is used by one exchange at a time.
#pragma once

#include <cstdint>
#include <string>

#include "base/src/byte_stream.h"
#include "base/src/encoding.h"
#include "base/src/runtime.h"

namespace qb::core::wire {

using io::ByteStream;
using io::IoResult;

// The one text every codec gives for a string that is not UTF-8.
inline constexpr const char* kInvalidUtf8 = "invalid utf8";

inline std::unexpected<io::IoError> invalid_data(const char* text) {
  return std::unexpected(io::invalid_data_error(text));
}

Task<IoResult<std::uint8_t>> read_u8(ByteStream& s);
Task<IoResult<std::uint16_t>> read_u16(ByteStream& s);
Task<IoResult<std::uint32_t>> read_u32(ByteStream& s);
Task<IoResult<std::uint64_t>> read_u64(ByteStream& s);
// Any non-zero byte is true.
Task<IoResult<bool>> read_bool(ByteStream& s);
// Exactly `n` bytes into a buffer made once at that size.
Task<IoResult<Bytes>> read_bytes_exact(ByteStream& s, std::size_t n);

// A u32 count, then that many bytes. A count above `max` fails with `too_long` before any
// of the bytes is read; `too_long` must outlive the call (a literal).
Task<IoResult<Bytes>> read_counted_bytes(ByteStream& s, std::size_t max, const char* too_long);
// The same, then the bytes checked as UTF-8 ("invalid utf8").
Task<IoResult<std::string>> read_counted_string(ByteStream& s, std::size_t max, const char* too_long);

// Every byte up to the end of stream; more than `max` fails with `too_long` as soon as it
// arrives, so no more than `max` bytes are ever held.
Task<IoResult<Bytes>> read_to_end_within(ByteStream& s, std::size_t max, const char* too_long);

// Collects the fields of one record and writes them with write-all semantics.
class FieldWriter {
 public:
  void u8(std::uint8_t v) { buf_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void boolean(bool v) { buf_.push_back(v ? 1 : 0); }
  void raw(ByteSpan data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  // A u32 count, then the bytes; the caller has made sure the count fits.
  void counted(ByteSpan data);
  void counted(std::string_view text) { counted(as_bytes(text)); }

  // Moves what has been collected to the end of `out`.
  void append_to(Bytes& out) {
    out.insert(out.end(), buf_.begin(), buf_.end());
    buf_.clear();
  }
  // Writes what has been collected so far (used before failing part-way through a record).
  Task<IoResult<void>> send(ByteStream& s);
  // Writes what has been collected, then `tail` without copying it, then closes our side.
  Task<IoResult<void>> finish(ByteStream& s, ByteSpan tail = {});

 private:
  Bytes buf_;
};

}  // namespace qb::core::wire
