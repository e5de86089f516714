/*
 * Writes an Info as protobuf fields 1 to 6 and reads such bytes back. The decoder takes the fields
 * in whatever order they come: repeated ones (2 and 3) append to their lists, while for the others
 * a later value replaces an earlier one. A field that never comes leaves its member empty.
 */
#include "p2p/src/identify/messages.h"

namespace qb::p2p::identify {

Bytes encode_info(const Info& info) {
  Bytes out;
  if (info.public_key) proto::put_bytes_field(out, 1, info.public_key->to_protobuf());
  for (const auto& a : info.listen_addrs) proto::put_bytes_field(out, 2, a.to_bytes());
  for (const auto& p : info.protocols) proto::put_string_field(out, 3, p);
  if (info.observed_addr) proto::put_bytes_field(out, 4, info.observed_addr->to_bytes());
  proto::put_string_field(out, 5, info.protocol_version);
  proto::put_string_field(out, 6, info.agent_version);
  return out;
}

proto::Decoded<Info> decode_info(ByteSpan data) {
  Info info;
  proto::Reader r(data);
  while (!r.done()) {
    auto k = r.key();
    if (!k) return std::unexpected(k.error());
    // The known fields all share one wire type, so a single check covers them. Field 5 sent as a
    // varint fails the message, while field 7 sent as a varint is skipped.
    if (k->field >= 1 && k->field <= 6) {
      if (auto e = proto::expect_wire(*k, proto::WireType::length_delimited); !e)
        return std::unexpected(std::move(e.error()).in_field("Identify", "field"));
      auto v = r.length_delimited();
      if (!v) return std::unexpected(v.error());
      switch (k->field) {
        case 1: {
          auto pk = PublicKey::from_protobuf(*v);
          if (!pk) return proto::decode_fail("invalid public key: " + pk.error().text());
          info.public_key = *pk;
          break;
        }
        case 2:
          if (auto a = Multiaddr::from_bytes(*v)) info.listen_addrs.push_back(*a);
          break;
        case 3:
        case 5:
        case 6: {
          // One bad string, even a single protocol name, fails the whole message.
          if (!proto::is_utf8(*v))
            return proto::decode_fail("invalid string value: data is not UTF-8 encoded");
          std::string s = to_string(*v);
          if (k->field == 3)
            info.protocols.push_back(std::move(s));
          else if (k->field == 5)
            info.protocol_version = std::move(s);
          else
            info.agent_version = std::move(s);
          break;
        }
        case 4:
          // An address that does not parse leaves observed_addr as it was.
          if (auto a = Multiaddr::from_bytes(*v)) info.observed_addr = *a;
          break;
      }
    } else if (auto s = r.skip(*k); !s) {
      return std::unexpected(s.error());
    }
  }
  return info;
}

}  // namespace qb::p2p::identify
