// AutoNAT v1 wire messages: a dial request carrying the client's peer id and addresses,
// and the server's dial response. Values; safe to share between threads when const.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/proto.h"
#include "p2p/src/core/multiaddr.h"

namespace qb::p2p::autonat {

enum class ResponseStatus : std::uint32_t {
  ok = 0,
  dial_error = 100,
  dial_refused = 101,
  bad_request = 200,
  internal_error = 300,
};
// "OK", "E_DIAL_ERROR", ...; "unknown" for a value outside the enum.
const char* status_name(ResponseStatus s);

struct DialRequest {
  Bytes peer_id;
  std::vector<Multiaddr> addrs;
  auto operator<=>(const DialRequest&) const = default;
};

struct DialResponse {
  ResponseStatus status = ResponseStatus::ok;
  std::optional<std::string> status_text;
  std::optional<Multiaddr> addr;  // the address dialed back, with status ok
  auto operator<=>(const DialResponse&) const = default;
};

using Message = std::variant<DialRequest, DialResponse>;

Bytes encode(const Message& m);
// Addresses of protocols this stack does not know are skipped in a request; a message
// without its type's body, an unknown type or status, or a malformed field is an error.
proto::Decoded<Message> decode(ByteSpan data);

// The largest message either side reads.
inline constexpr std::size_t kMaxMessageSize = 4096;

}  // namespace qb::p2p::autonat
