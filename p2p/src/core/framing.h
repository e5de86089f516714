// Unsigned-varint length-prefixed messages on a byte stream, as the libp2p protocols frame
// their protobuf messages. Run on the caller's coroutine.
#pragma once

#include "base/src/byte_stream.h"

namespace qb::p2p {

// One message of at most `max` bytes; a longer one is an invalid_data error. The buffer grows
// as the bytes arrive, so a length announced and never sent reserves nothing.
Task<io::IoResult<Bytes>> read_length_prefixed(io::ByteStream& s, std::size_t max);
Task<io::IoResult<void>> write_length_prefixed(io::ByteStream& s, ByteSpan message);

// The two halves of read_length_prefixed, for a reader that skips what it will not keep:
// the length prefix alone, then exactly `len` bytes of message.
Task<io::IoResult<std::uint64_t>> read_length_prefix(io::ByteStream& s);
Task<io::IoResult<Bytes>> read_message_body(io::ByteStream& s, std::uint64_t len);
// Reads and drops `len` bytes in small steps; an early end is an unexpected_eof error.
Task<io::IoResult<void>> skip_message_body(io::ByteStream& s, std::uint64_t len);

}  // namespace qb::p2p
