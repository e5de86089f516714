/*
 * Relates bytes and text to shards through leading hex digits, four bits to a digit. Only
 * validate_shard_bits rejects a width; the other functions divide by four and drop the remainder,
 * so the width should be validated first.
 */
#include "core/src/vessa/shard.h"

#include <fmt/format.h>

namespace qb::core::vessa {

std::expected<void, std::string> validate_shard_bits(std::uint8_t shard_bits) {
  if (shard_bits % 4 != 0)
    return std::unexpected(fmt::format("shard_bits must be a multiple of 4 (got {})", shard_bits));
  if (shard_bits > kMaxShardBits)
    return std::unexpected(fmt::format("shard_bits must be <= {} (got {})", kMaxShardBits, shard_bits));
  return {};
}

std::string shard_prefix_for(ByteSpan bytes, std::uint8_t shard_bits) {
  if (shard_bits == 0) return {};
  return sha256_hex(bytes).substr(0, std::min<std::size_t>(shard_bits / 4, 64));
}

bool shard_prefix_matches(std::string_view text, std::string_view prefix, std::uint8_t shard_bits) {
  if (shard_bits == 0) return true;
  const std::size_t n = shard_bits / 4;
  // At width 8, "AB12" matches prefix "ab" on two characters, while prefix "a" is too short and
  // gives false.
  if (text.size() < n || prefix.size() < n) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < n; ++i)
    if (lower(text[i]) != lower(prefix[i])) return false;
  return true;
}

}  // namespace qb::core::vessa
