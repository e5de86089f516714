// The codec a request-response protocol supplies: how one request and one response are read
// from and written to a stream, given the protocol id the stream agreed on. Codecs are used
// on the swarm's strand, one exchange per stream.
#pragma once

#include <concepts>
#include <string>

#include "base/src/byte_stream.h"

namespace qb::p2p::request_response {

template <class C>
concept Codec = requires(C& c, const std::string& protocol, io::ByteStream& s, typename C::Request req,
                         typename C::Response resp) {
  typename C::Request;
  typename C::Response;
  { c.read_request(protocol, s) } -> std::same_as<Task<io::IoResult<typename C::Request>>>;
  { c.read_response(protocol, s) } -> std::same_as<Task<io::IoResult<typename C::Response>>>;
  { c.write_request(protocol, s, std::move(req)) } -> std::same_as<Task<io::IoResult<void>>>;
  { c.write_response(protocol, s, std::move(resp)) } -> std::same_as<Task<io::IoResult<void>>>;
};

}  // namespace qb::p2p::request_response
