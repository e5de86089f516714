/*
 * Turns a HolePunch into protobuf fields, 1 for the type and 2 for each address, and reads it back
 * with bounds on message size and address count.
 */
#include "p2p/src/dcutr/messages.h"

#include <fmt/format.h>

#include <optional>

namespace qb::p2p::dcutr {

Bytes encode_hole_punch(const HolePunch& m) {
  Bytes out;
  proto::put_varint_field(out, 1, static_cast<std::uint32_t>(m.type));
  for (const auto& a : m.obs_addrs) proto::put_bytes_field(out, 2, a.to_bytes());
  return out;
}

proto::Decoded<HolePunch> decode_hole_punch(ByteSpan data) {
  if (data.size() > kMaxMessageSize) return proto::decode_fail("message too large");
  proto::Reader r(data);
  // Kept apart from out.type, whose default is connect: a message without the field could not
  // otherwise be told from a real CONNECT.
  std::optional<HolePunch::Type> type;
  HolePunch out;
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    if (k->field == 1) {
      if (auto e = proto::expect_wire(*k, proto::WireType::varint); !e)
        return std::unexpected(std::move(e.error()).in_field("HolePunch", "type"));
      auto v = r.varint();
      if (!v) return std::unexpected(std::move(v.error()).in_field("HolePunch", "type"));
      // Checked before the cast, so that no value other than 100 or 300 becomes a Type. If the
      // field repeats, the last one wins.
      if (*v != 100 && *v != 300)
        return std::unexpected(
            proto::DecodeError{fmt::format("unknown type {}", *v), {}}.in_field("HolePunch", "type"));
      type = static_cast<HolePunch::Type>(*v);
    } else if (k->field == 2) {
      if (auto e = proto::expect_wire(*k, proto::WireType::length_delimited); !e)
        return std::unexpected(std::move(e.error()).in_field("HolePunch", "ObsAddrs"));
      auto v = r.length_delimited();
      if (!v) return std::unexpected(std::move(v.error()).in_field("HolePunch", "ObsAddrs"));
      // Counts only addresses that parsed. Once 32 are held, one more field 2 is an error even if
      // its bytes would not parse.
      if (out.obs_addrs.size() >= kMaxAddrs)
        return std::unexpected(
            proto::DecodeError{"too many addresses", {}}.in_field("HolePunch", "ObsAddrs"));
      if (auto a = Multiaddr::from_bytes(*v)) out.obs_addrs.push_back(std::move(*a));
    } else if (auto s = r.skip(*k); !s) {
      return std::unexpected(s.error());
    }
  }
  if (!type) return std::unexpected(proto::DecodeError{"missing field", {}}.in_field("HolePunch", "type"));
  out.type = *type;
  return out;
}

}  // namespace qb::p2p::dcutr
