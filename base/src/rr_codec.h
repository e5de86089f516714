// The shape of a request-response codec, so that a generic request-response behaviour can
// drive any protocol's codec without knowing its records: one stateless value per protocol
// with a request type, a response type and four asynchronous operations on the stream of
// one exchange. The asking side calls write_request then read_response; the answering side
// read_request then write_response. A codec value is shared by every exchange and never
// changes, so it is safe from any thread; each stream is used by one exchange.
// With g++ 12, hand a record over from a named variable (std::move(req)), never as a
// temporary inside the co_await expression: that compiler destroys such temporaries twice.
#pragma once

#include <concepts>
#include <string_view>
#include <utility>

#include "base/src/byte_stream.h"
#include "base/src/runtime.h"

namespace qb::io {

template <class C>
concept RequestResponseCodec = std::copyable<C> && std::movable<typename C::Request> &&
    std::movable<typename C::Response> &&
    requires(const C& codec, std::string_view protocol, ByteStream& stream, typename C::Request request,
             typename C::Response response) {
  // Reads one whole request; bytes after it stay unread.
  { codec.read_request(protocol, stream) } -> std::same_as<Task<IoResult<typename C::Request>>>;
  { codec.read_response(protocol, stream) } -> std::same_as<Task<IoResult<typename C::Response>>>;
  // Writes one whole record, then closes the writing direction (the end-of-record signal).
  { codec.write_request(protocol, stream, std::move(request)) } -> std::same_as<Task<IoResult<void>>>;
  { codec.write_response(protocol, stream, std::move(response)) } -> std::same_as<Task<IoResult<void>>>;
};

}  // namespace qb::io
