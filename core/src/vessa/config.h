// The node's own storage-role settings: whether the role is on, the capacity it offers and
// the shards it serves. Mirrored in memory from the settings `vessa:*` and written back by
// the storage-role commands. Blocking (store reads and writes); safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/src/storage/sqlite_store.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core::vessa {

inline constexpr std::uint32_t kDefaultCapacityGb = 50;
inline constexpr std::uint8_t kDefaultShardBits = 8;

struct VessaConfig {
  bool enabled = false;
  std::uint32_t capacity_gb = kDefaultCapacityGb;  // 0: unlimited
  std::vector<std::string> shard_prefixes;
  std::uint8_t shard_bits = kDefaultShardBits;
  std::uint64_t updated_at = 0;

  bool operator==(const VessaConfig&) const = default;
};

// The outcome of the automatic shard choice: home prefix first.
struct AutoShardPlan {
  std::vector<std::string> shard_prefixes;
  std::uint8_t shard_bits = 0;
};

// The configuration from the settings; every absent, unreadable or malformed setting takes
// its default (the prefixes default to the home prefix of `local` at the chosen width).
VessaConfig load_vessa_config(const SqliteStore& store, const p2p::PeerId& local);

// Stores `vessa:shard_bits` and `vessa:shard_prefixes` together in one transaction: either
// both change or neither does. The error is the store's text.
std::expected<void, std::string> store_shard_plan(const SqliteStore& store, const AutoShardPlan& plan);

}  // namespace qb::core::vessa
