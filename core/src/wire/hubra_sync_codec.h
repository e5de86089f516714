// Codec of the server nodes' synchronisation protocol ("/qlbm3/hubra-sync/1.0.0"): a
// request naming a group and a time bound, a response with two leading values, the group's
// name and description, a list of media CIDs (carried as one line-feed-joined text) and a
// payload that runs to the end of the stream. The desktop node neither sends nor answers it;
// the codec exists for byte-exact agreement with the nodes that do. Stateless: safe from
// any thread, one exchange per stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/byte_stream.h"
#include "base/src/encoding.h"
#include "base/src/runtime.h"

namespace qb::core {

inline constexpr std::string_view kHubraSyncProtocol = "/qlbm3/hubra-sync/1.0.0";

// The most the reader holds of the CID text and of the payload.
inline constexpr std::size_t kHubraSyncFieldMax = 52428800;

struct HubraSyncRequest {
  std::string group_id;  // at most 256 bytes
  std::uint64_t after_ts = 0;

  bool operator==(const HubraSyncRequest&) const = default;
};

struct HubraSyncResponse {
  bool flag = false;
  std::uint64_t value = 0;
  std::string name;                     // at most 1024 bytes
  std::string description;              // at most 4096 bytes
  std::vector<std::string> media_cids;  // empty entries are lost on the way
  Bytes payload;

  bool operator==(const HubraSyncResponse&) const = default;
};

struct HubraSyncCodec {
  using Request = HubraSyncRequest;
  using Response = HubraSyncResponse;

  Task<io::IoResult<HubraSyncRequest>> read_request(std::string_view protocol, io::ByteStream& s) const;
  Task<io::IoResult<HubraSyncResponse>> read_response(std::string_view protocol, io::ByteStream& s) const;
  Task<io::IoResult<void>> write_request(std::string_view protocol, io::ByteStream& s,
                                         HubraSyncRequest req) const;
  Task<io::IoResult<void>> write_response(std::string_view protocol, io::ByteStream& s,
                                          HubraSyncResponse resp) const;
};

}  // namespace qb::core
