/*
 * Moves length-prefixed messages over a byte stream. Reading takes the prefix, then the body;
 * read_length_prefixed checks the limit between the two, and a caller using the halves must do
 * that itself, as read_message_body has none. After an error the stream may stand in the middle of
 * a message, so no further message can be read from it.
 */
#include "p2p/src/core/framing.h"

#include <algorithm>

#include "base/src/proto.h"

namespace qb::p2p {

namespace {
// Bytes asked of the stream before the message has shown it really is longer; after that
// each step is as long as what has arrived, so the buffer stays within twice the data.
constexpr std::size_t kFirstStep = 16 * 1024;
}  // namespace

// Seven bits per byte, lowest group first, with the high bit meaning more follow: ac 02 is 44 + (2
// << 7) = 300. Single-byte reads keep the body untouched.
Task<io::IoResult<std::uint64_t>> read_length_prefix(io::ByteStream& s) {
  std::uint64_t len = 0;
  for (int i = 0;; ++i) {
    // Nine bytes carry 63 bits, so the shift stays at 56 or less and len cannot overflow.
    if (i >= 9) co_return io::io_fail(io::ErrorKind::invalid_data, "invalid length prefix");
    std::uint8_t b;
    auto r = co_await io::read_exact(s, std::span(&b, 1));
    if (!r) co_return std::unexpected(r.error());
    len |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  co_return len;
}

// A length of 100000 is read in steps of 16384, 16384, 32768 and 34464. A length of 0 returns an
// empty message without reading.
Task<io::IoResult<Bytes>> read_message_body(io::ByteStream& s, std::uint64_t len) {
  Bytes msg;
  while (msg.size() < len) {
    const std::size_t have = msg.size();
    const std::size_t step =
        static_cast<std::size_t>(std::min<std::uint64_t>(len - have, std::max(kFirstStep, have)));
    msg.resize(have + step);
    auto r = co_await io::read_exact(s, std::span(msg).subspan(have));
    if (!r) co_return std::unexpected(r.error());
  }
  co_return msg;
}

Task<io::IoResult<void>> skip_message_body(io::ByteStream& s, std::uint64_t len) {
  Bytes chunk(static_cast<std::size_t>(std::min<std::uint64_t>(len, kFirstStep)));
  while (len > 0) {
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(len, chunk.size()));
    auto n = co_await s.read_some(std::span(chunk).first(step));
    if (!n) co_return std::unexpected(n.error());
    // step is at least 1 here, so a read of zero bytes means the end of the stream.
    if (*n == 0) co_return io::io_fail(io::ErrorKind::unexpected_eof, "unexpected end of file");
    len -= *n;
  }
  co_return io::IoResult<void>{};
}

Task<io::IoResult<Bytes>> read_length_prefixed(io::ByteStream& s, std::size_t max) {
  auto len = co_await read_length_prefix(s);
  if (!len) co_return std::unexpected(len.error());
  // Refused before any of the body is read, which leaves the body on the stream.
  if (*len > max)
    co_return io::io_fail(io::ErrorKind::invalid_data,
                          "message of " + std::to_string(*len) + " bytes is too large");
  co_return co_await read_message_body(s, *len);
}

Task<io::IoResult<void>> write_length_prefixed(io::ByteStream& s, ByteSpan message) {
  Bytes out;
  proto::put_varint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  co_return co_await io::write_all(s, out);
}

}  // namespace qb::p2p
