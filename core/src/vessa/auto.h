// The automatic shard choice: from the node's own capacity, its peer id and what the
// registry says of the other storage peers, the shard width and prefixes the node should
// serve. While the network is small every node holds everything (width 0); as it grows a
// node narrows to its home shard plus the extra shards its share of the total capacity
// pays for, preferring shards few others hold and those close to its home shard. Pure;
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/src/vessa/config.h"
#include "core/src/vessa/registry.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core::vessa {

// Network sizes from which each width is considered: three nodes per shard.
inline constexpr std::uint64_t kAutoShardNodesWidth4 = 48;
inline constexpr std::uint64_t kAutoShardNodesWidth8 = 768;
inline constexpr std::uint64_t kAutoShardNodesWidth12 = 12288;
// A current prefix stays while at most this many other peers cover it.
inline constexpr std::uint32_t kAutoShardKeepThreshold = 3;
// A new shard is taken only while fewer than this many other peers cover it.
inline constexpr std::uint32_t kAutoShardFillThreshold = 3;
inline constexpr std::size_t kAutoShardMaxExtras = 32;

// The plan for `own` with `capacity_gb` (0: unlimited), its current prefixes and a copy of
// the registry's entries (entries of `own` itself are ignored). Home prefix first; no
// prefixes at width 0.
AutoShardPlan compute_auto_shards(const p2p::PeerId& own, std::uint32_t capacity_gb,
                                  std::span<const std::string> current_prefixes,
                                  std::span<const VessaPeer> registry);

}  // namespace qb::core::vessa
