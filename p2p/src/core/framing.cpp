#include "p2p/src/core/framing.h"

#include "base/src/proto.h"

namespace qb::p2p {

Task<io::IoResult<Bytes>> read_length_prefixed(io::ByteStream& s, std::size_t max) {
  std::uint64_t len = 0;
  for (int i = 0;; ++i) {
    if (i >= 9) co_return io::io_fail(io::ErrorKind::invalid_data, "invalid length prefix");
    std::uint8_t b;
    auto r = co_await io::read_exact(s, std::span(&b, 1));
    if (!r) co_return std::unexpected(r.error());
    len |= std::uint64_t{b & 0x7fu} << (7 * i);
    if ((b & 0x80) == 0) break;
  }
  if (len > max)
    co_return io::io_fail(io::ErrorKind::invalid_data,
                          "message of " + std::to_string(len) + " bytes is too large");
  Bytes msg(len);
  auto r = co_await io::read_exact(s, msg);
  if (!r) co_return std::unexpected(r.error());
  co_return msg;
}

Task<io::IoResult<void>> write_length_prefixed(io::ByteStream& s, ByteSpan message) {
  Bytes out;
  proto::put_varint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  co_return co_await io::write_all(s, out);
}

}  // namespace qb::p2p
