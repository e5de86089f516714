// The identify message (protobuf, varint-length framed on the stream): what a peer says of
// itself. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/src/proto.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"

namespace qb::p2p::identify {

inline constexpr std::size_t kMaxMessageSize = 8192;

struct Info {
  std::optional<PublicKey> public_key;
  std::string protocol_version;
  std::string agent_version;
  std::vector<Multiaddr> listen_addrs;
  std::vector<std::string> protocols;
  std::optional<Multiaddr> observed_addr;
};

Bytes encode_info(const Info& info);
// Addresses that do not parse are skipped (peers announce protocols we do not know); a
// malformed message or public key is an error.
proto::Decoded<Info> decode_info(ByteSpan data);

}  // namespace qb::p2p::identify
