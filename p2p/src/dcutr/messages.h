// DCUtR wire message: CONNECT carries a peer's observed addresses, SYNC starts the
// synchronised dials. Varint-length framed on the stream. Pure functions; safe from any
// thread.
#pragma once

#include <cstdint>
#include <vector>

#include "base/src/proto.h"
#include "p2p/src/core/multiaddr.h"

namespace qb::p2p::dcutr {

inline constexpr std::size_t kMaxMessageSize = 4096;
inline constexpr std::size_t kMaxAddrs = 32;

struct HolePunch {
  enum class Type : std::uint32_t { connect = 100, sync = 300 };
  Type type = Type::connect;
  std::vector<Multiaddr> obs_addrs;
  bool operator==(const HolePunch&) const = default;
};

Bytes encode_hole_punch(const HolePunch& m);
// The type is required and must be CONNECT or SYNC; addresses that do not parse are
// skipped; more than kMaxAddrs addresses or more than kMaxMessageSize bytes is an error.
proto::Decoded<HolePunch> decode_hole_punch(ByteSpan data);

}  // namespace qb::p2p::dcutr
