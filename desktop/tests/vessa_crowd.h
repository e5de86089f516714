// Storage peers that exist only in a registry, for tests that need the automatic shard
// choice of a node to see a network of a given size: fixed peer ids, no addresses, every
// CID held (width 0), so that they count in the network's size and capacity but cover
// every shard and never draw the plan's extra shards. Header only; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/vessa/registry.h"
#include "p2p/src/core/peer_id.h"

namespace qb::desktop::testing {

// The crowd's `i`-th peer id; distinct from the one-byte-seed ids of the other fixtures.
inline p2p::PeerId crowd_peer(std::size_t i) {
  const Bytes seed = sha256(as_bytes("storage crowd " + std::to_string(i)));
  return p2p::Keypair::from_seed(seed).value().peer_id();
}

// `count` crowd peers offering `total_gb` between them (spread evenly), seen at `last_seen`.
inline std::vector<core::vessa::VessaPeer> storage_crowd(std::size_t count, std::uint64_t total_gb,
                                                         std::uint64_t last_seen) {
  std::vector<core::vessa::VessaPeer> out;
  for (std::size_t i = 0; i < count; ++i) {
    core::vessa::VessaPeer p;
    p.peer_id = crowd_peer(i);
    p.capacity_gb = static_cast<std::uint32_t>(total_gb / count + (i < total_gb % count ? 1 : 0));
    p.last_seen = last_seen;
    out.push_back(std::move(p));
  }
  return out;
}

// The crowd before which a node offering `own_gb` (at least 1) plans `shard_bits` (0, 4 or
// 8) with its home prefix alone, and keeps that plan while a few more storage peers of up
// to `own_gb` each join: width 4 wants 48 nodes and a sixteenth of the capacity, width 8
// 768 nodes and less than a sixteenth but at least a 256th.
inline std::vector<core::vessa::VessaPeer> crowd_for_width(std::uint8_t shard_bits, std::uint32_t own_gb,
                                                           std::uint64_t last_seen) {
  const std::uint64_t t = own_gb;
  if (shard_bits == 4) return storage_crowd(47, t, last_seen);
  if (shard_bits == 8) return storage_crowd(767, 16 * t + 16, last_seen);
  return {};
}

}  // namespace qb::desktop::testing
