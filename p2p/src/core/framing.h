// Unsigned-varint length-prefixed messages on a byte stream, as the libp2p protocols frame
// their protobuf messages. Run on the caller's coroutine.
#pragma once

#include "base/src/byte_stream.h"

namespace qb::p2p {

// One message of at most `max` bytes; a longer one is an invalid_data error.
Task<io::IoResult<Bytes>> read_length_prefixed(io::ByteStream& s, std::size_t max);
Task<io::IoResult<void>> write_length_prefixed(io::ByteStream& s, ByteSpan message);

}  // namespace qb::p2p
