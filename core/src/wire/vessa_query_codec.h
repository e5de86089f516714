// Codec of the storage-role query protocol, served under "/qlbm3/vessa-query/1.0.0" and
// "/qlbm3/vessa-query/1.1.0" with the same bytes: tagged requests and responses (tag =
// variant index + 1) about the content a storage node holds, with attestations. Unlike the
// other codecs it checks its limits when writing too. Stateless: safe from any thread, one
// exchange per stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/byte_stream.h"
#include "base/src/runtime.h"
#include "core/src/wire/attestation.h"

namespace qb::core {

inline constexpr std::string_view kVessaQueryProtocolV1 = "/qlbm3/vessa-query/1.0.0";
inline constexpr std::string_view kVessaQueryProtocolV11 = "/qlbm3/vessa-query/1.1.0";

// Limits of the protocol, all inclusive.
inline constexpr std::size_t kVessaCidMax = 128;
inline constexpr std::size_t kVessaShardPrefixMax = 32;
inline constexpr std::size_t kVessaMimeMax = 128;
inline constexpr std::size_t kVessaBatchMax = 1000;

// The variants, outside the record so that their member defaults are usable in it.
namespace vessa_request {
struct HasCid {
  std::string cid;
  bool operator==(const HasCid&) const = default;
};
struct ListShard {
  std::string shard_prefix;
  std::uint8_t shard_bits = 0;
  std::uint64_t since = 0;
  std::uint32_t limit = 0;  // written as at most 1000
  bool operator==(const ListShard&) const = default;
};
struct Notify {
  std::string cid;
  std::uint64_t size = 0;
  std::string mime;
  bool operator==(const Notify&) const = default;
};
struct HasCids {
  std::vector<std::string> cids;
  bool operator==(const HasCids&) const = default;
};
struct AttestationPush {
  Attestation attestation;
  bool operator==(const AttestationPush&) const = default;
};
struct AttestationQuery {
  std::vector<std::string> content_ids;
  bool operator==(const AttestationQuery&) const = default;
};
}  // namespace vessa_request

struct VessaQueryRequest {
  using HasCid = vessa_request::HasCid;
  using ListShard = vessa_request::ListShard;
  using Notify = vessa_request::Notify;
  using HasCids = vessa_request::HasCids;
  using AttestationPush = vessa_request::AttestationPush;
  using AttestationQuery = vessa_request::AttestationQuery;
  using Variant = std::variant<HasCid, ListShard, Notify, HasCids, AttestationPush, AttestationQuery>;

  Variant value;
  bool operator==(const VessaQueryRequest&) const = default;
};

// The variants, outside the record so that their member defaults are usable in it.
namespace vessa_response {
struct HasCid {
  bool have = false;
  std::uint16_t reserved = 0;  // this system writes 0
  bool operator==(const HasCid&) const = default;
};
struct ShardListing {
  std::vector<std::string> cids;
  bool more = false;
  std::uint64_t cursor = 0;
  bool operator==(const ShardListing&) const = default;
};
struct NotifyAck {
  bool accepted = false;
  bool operator==(const NotifyAck&) const = default;
};
struct HasCidsResp {
  std::vector<bool> have;  // one per CID of the request, in its order
  bool operator==(const HasCidsResp&) const = default;
};
struct AttestationPushAck {
  bool accepted = false;
  bool operator==(const AttestationPushAck&) const = default;
};
struct AttestationResponse {
  std::vector<Attestation> attestations;
  bool operator==(const AttestationResponse&) const = default;
};
}  // namespace vessa_response

struct VessaQueryResponse {
  using HasCid = vessa_response::HasCid;
  using ShardListing = vessa_response::ShardListing;
  using NotifyAck = vessa_response::NotifyAck;
  using HasCidsResp = vessa_response::HasCidsResp;
  using AttestationPushAck = vessa_response::AttestationPushAck;
  using AttestationResponse = vessa_response::AttestationResponse;
  using Variant =
      std::variant<HasCid, ShardListing, NotifyAck, HasCidsResp, AttestationPushAck, AttestationResponse>;

  Variant value;
  bool operator==(const VessaQueryResponse&) const = default;
};

struct VessaQueryCodec {
  using Request = VessaQueryRequest;
  using Response = VessaQueryResponse;

  Task<io::IoResult<VessaQueryRequest>> read_request(std::string_view protocol, io::ByteStream& s) const;
  Task<io::IoResult<VessaQueryResponse>> read_response(std::string_view protocol, io::ByteStream& s) const;
  // A limit that can be checked up front fails before any byte is written; an over-long
  // list element fails after the elements before it have gone out.
  Task<io::IoResult<void>> write_request(std::string_view protocol, io::ByteStream& s,
                                         VessaQueryRequest req) const;
  Task<io::IoResult<void>> write_response(std::string_view protocol, io::ByteStream& s,
                                          VessaQueryResponse resp) const;
};

}  // namespace qb::core
