// A request-response codec for tests: raw bytes each way, each message ended by the
// half-close, read up to `Max` bytes.
#pragma once

#include <cstddef>
#include <string>

#include "base/src/byte_stream.h"

namespace qb::p2p::testing {

template <std::size_t Max = (16 << 20)>
struct BytesCodec {
  using Request = Bytes;
  using Response = Bytes;
  Task<io::IoResult<Bytes>> read_request(const std::string&, io::ByteStream& s) {
    return io::read_to_end(s, Max);
  }
  Task<io::IoResult<Bytes>> read_response(const std::string&, io::ByteStream& s) {
    return io::read_to_end(s, Max);
  }
  Task<io::IoResult<void>> write_request(const std::string&, io::ByteStream& s, Bytes b) {
    co_return co_await io::write_all(s, b);
  }
  Task<io::IoResult<void>> write_response(const std::string&, io::ByteStream& s, Bytes b) {
    co_return co_await io::write_all(s, b);
  }
};

}  // namespace qb::p2p::testing
