// Shards of the content-identifier space: a CID belongs to the shard named by its first
// `shard_bits`/4 hexadecimal characters, and a node's home shard follows from the SHA-256
// of its peer id. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/encoding.h"
#include "base/src/result.h"

namespace qb::core::vessa {

// The shard widths a node may use: 0 (one shard covering everything), 4, 8 or 12 bits.
inline constexpr std::uint8_t kMaxShardBits = 12;

// Success for 0, 4, 8 and 12; otherwise the reason, the multiple-of-4 test first.
std::expected<void, std::string> validate_shard_bits(std::uint8_t shard_bits);

// The first `shard_bits`/4 lower-case hex digits of SHA-256 over `bytes`; empty at width 0.
std::string shard_prefix_for(ByteSpan bytes, std::uint8_t shard_bits);

// Whether `text` lies in the shard `prefix` at `shard_bits`: always at width 0; otherwise
// the first shard_bits/4 characters of both, compared ignoring ASCII case (false when
// either is shorter).
bool shard_prefix_matches(std::string_view text, std::string_view prefix, std::uint8_t shard_bits);

}  // namespace qb::core::vessa
