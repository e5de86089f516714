// Codecs of the two small server-node queries: replication query ("/qlbm3/repl-query/1.0.0":
// does the node keep a group, and how widely is it replicated) and pin request
// ("/qlbm3/pin-request/1.0.0": keep this content, answered by one status byte). Stateless
// values: safe from any thread, one exchange per stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/byte_stream.h"
#include "base/src/runtime.h"

namespace qb::core {

inline constexpr std::string_view kReplQueryProtocol = "/qlbm3/repl-query/1.0.0";
inline constexpr std::string_view kPinRequestProtocol = "/qlbm3/pin-request/1.0.0";

struct ReplQueryRequest {
  std::string group_id;  // at most 256 bytes

  bool operator==(const ReplQueryRequest&) const = default;
};

struct ReplQueryResponse {
  bool has_group = false;
  std::uint64_t reported_count = 0;
  std::uint64_t replication = 0;
  bool syncing = false;

  bool operator==(const ReplQueryResponse&) const = default;
};

struct ReplQueryCodec {
  using Request = ReplQueryRequest;
  using Response = ReplQueryResponse;

  Task<io::IoResult<ReplQueryRequest>> read_request(std::string_view protocol, io::ByteStream& s) const;
  Task<io::IoResult<ReplQueryResponse>> read_response(std::string_view protocol, io::ByteStream& s) const;
  Task<io::IoResult<void>> write_request(std::string_view protocol, io::ByteStream& s,
                                         ReplQueryRequest req) const;
  Task<io::IoResult<void>> write_response(std::string_view protocol, io::ByteStream& s,
                                          ReplQueryResponse resp) const;
};

struct PinRequest {
  std::string cid;                  // at most 512 bytes
  std::uint32_t replica_count = 0;  // the asker's count of known replicas

  bool operator==(const PinRequest&) const = default;
};

// How a pin answer's status byte is named; every byte value is a valid answer.
enum class PinStatus { Accepted, AlreadyStored, Rejected, Queued, Unknown };
PinStatus pin_status(std::uint8_t status);

struct PinRequestCodec {
  using Request = PinRequest;
  using Response = std::uint8_t;  // the status byte, see pin_status

  Task<io::IoResult<PinRequest>> read_request(std::string_view protocol, io::ByteStream& s) const;
  Task<io::IoResult<std::uint8_t>> read_response(std::string_view protocol, io::ByteStream& s) const;
  Task<io::IoResult<void>> write_request(std::string_view protocol, io::ByteStream& s, PinRequest req) const;
  Task<io::IoResult<void>> write_response(std::string_view protocol, io::ByteStream& s,
                                          std::uint8_t status) const;
};

}  // namespace qb::core
