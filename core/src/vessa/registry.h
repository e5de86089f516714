// The storage-role peers this node has heard of. VessaPeer is one entry; VessaRegistry is
// the list in insertion order, shared behind one asynchronous lock by whoever holds it
// (readers that need more than a glance copy the list and release the lock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/src/core/peer_id.h"

namespace qb::core::vessa {

// How a storage peer can be reached; Unknown in an update keeps the stored value.
enum class Reachability { Unknown, Open, Relay, Closed };

std::string_view reachability_text(Reachability r);

struct VessaPeer {
  p2p::PeerId peer_id;
  std::vector<std::string> shard_prefixes;
  std::uint8_t shard_bits = 0;  // 0: the peer covers every CID
  std::uint32_t capacity_gb = 0;
  std::uint32_t used_gb = 0;
  std::vector<std::string> multiaddrs;
  std::uint64_t last_seen = 0;  // Unix seconds of the latest news of the peer
  Reachability reachability = Reachability::Unknown;

  // Whether the peer's shard assignment covers `cid`.
  bool covers(std::string_view cid) const;
};

struct VessaRegistry {
  std::vector<VessaPeer> peers;
};

}  // namespace qb::core::vessa
