// multistream-select 1.0: agreeing on one protocol id over a fresh stream, as dialer
// (proposing ids in order) or listener (accepting the first supported id, "na" otherwise).
// Functions run on the caller's coroutine; the stream is used by it alone meanwhile.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/byte_stream.h"

namespace qb::p2p {

inline constexpr std::string_view kMultistreamHeader = "/multistream/1.0.0";
// Longest message accepted: protocol ids are short lines.
inline constexpr std::size_t kMaxMultistreamMessage = 1024;

struct NegotiationError {
  enum class Kind { unsupported, protocol, io } kind;
  std::string message;
  const std::string& text() const { return message; }
};

template <class T>
using Negotiated = std::expected<T, NegotiationError>;

// Frames one message: varint length, the text, a line feed.
Bytes encode_multistream_message(std::string_view text);

// Parses one framed message at the front of `data`: the text without its line feed and the
// bytes consumed; none when more bytes are needed; an error for a malformed message.
std::expected<std::optional<std::pair<std::string, std::size_t>>, NegotiationError> parse_multistream_message(
    ByteSpan data);

// Reads exactly one message from the stream (never beyond it).
Task<Negotiated<std::string>> read_multistream_message(io::ByteStream& s);

// Proposes `protocols` in order; the id the listener accepted, or unsupported when it
// refused every one.
Task<Negotiated<std::string>> select_outbound(io::ByteStream& s, const std::vector<std::string>& protocols);

// Answers proposals until one satisfies `supported`; returns it.
Task<Negotiated<std::string>> select_inbound(io::ByteStream& s,
                                             const std::function<bool(std::string_view)>& supported);

}  // namespace qb::p2p
