/*
 * Turns a snapshot of the registry into a shard plan. It picks a width from the node count and
 * this node's part of the total capacity, counts how many other peers cover each shard at that
 * width, then fills the node's quota: home shard, current prefixes that are not crowded, and
 * thinly covered shards near home. Current prefixes come before new ones so that repeated runs
 * move little data. An empty plan with width 0 is returned whenever sharding does not apply.
 */
#include "core/src/vessa/auto.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

#include "core/src/vessa/shard.h"

namespace qb::core::vessa {

namespace {

// The test subtracts instead of adding, so it cannot overflow itself. A capped total stays huge,
// where a wrapped one would look small and distort the shares.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// A hexadecimal number: an optional leading "+", then at least one hex digit and nothing
// else; none when it does not fit 64 bits.
std::optional<std::uint64_t> read_hex(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Checked before the shift, which would otherwise push out set bits. Sixteen significant
    // digits fit, a seventeenth is refused, and leading zeros cost nothing.
    if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

// Tries the coarsest split first, and needs both enough nodes and enough capacity for one shard.
// With 1000 nodes and a total of 50000, a node of 4000 gets width 4 (at least 3125), one of 200
// gets width 8 (at least 195), and one of 100 gets 0 because width 12 needs more nodes.
std::uint8_t choose_width(std::uint64_t n, std::uint64_t t, std::uint64_t u) {
  if (n >= kAutoShardNodesWidth4 && t >= (u >> 4)) return 4;
  if (n >= kAutoShardNodesWidth8 && t >= (u >> 8)) return 8;
  if (n >= kAutoShardNodesWidth12 && t >= (u >> 12)) return 12;
  return 0;
}

}  // namespace

AutoShardPlan compute_auto_shards(const p2p::PeerId& own, std::uint32_t capacity_gb,
                                  std::span<const std::string> current_prefixes,
                                  std::span<const VessaPeer> registry) {
  if (capacity_gb == 0 || registry.empty()) return {};
  std::vector<const VessaPeer*> others;
  std::uint64_t m = 0;
  for (const auto& p : registry) {
    if (p.peer_id == own) continue;
    others.push_back(&p);
    m = saturating_add(m, p.capacity_gb);
  }
  const std::uint64_t n = others.size() + 1;
  const std::uint64_t t = capacity_gb;
  const std::uint64_t u = saturating_add(t, m);
  // The total equals this node's capacity when the other peers state none, which leaves nothing to
  // compare it with.
  if (n < 3 || u <= t) return {};
  const std::uint8_t width = choose_width(n, t, u);
  if (width == 0) return {};

  const std::uint64_t shards = std::uint64_t{1} << width;
  const std::uint64_t share = u >> width;
  // The quota counts the home shard. A total of 51200 at width 8 makes a shard 200, so a capacity
  // of 1000 pays for 5 shards. A share of 0 means less than one unit per shard, and then all are
  // wanted.
  const std::uint64_t wanted = share == 0 ? shards : std::max<std::uint64_t>(t / share, 1);
  const std::string home = shard_prefix_for(own.to_bytes(), width);
  const std::uint64_t home_index = *read_hex(home);

  std::vector<std::uint32_t> coverage(shards, 0);
  auto bump = [&](std::uint64_t i) {
    if (coverage[i] != std::numeric_limits<std::uint32_t>::max()) ++coverage[i];
  };
  for (const VessaPeer* p : others) {
    if (p->shard_bits == 0) {
      for (std::uint64_t i = 0; i < shards; ++i) bump(i);
      continue;
    }
    // A peer split more finely than this width holds only part of a shard, so it does not count as
    // covering one.
    if (p->shard_bits > width) continue;
    const unsigned spread_bits = width - p->shard_bits;
    const std::uint64_t f = std::uint64_t{1} << spread_bits;
    for (const auto& prefix : p->shard_prefixes) {
      auto v = read_hex(prefix);
      if (!v || *v > (std::numeric_limits<std::uint64_t>::max() >> spread_bits)) continue;
      // A coarser prefix spans a run of shards: at width 8 the 4-bit prefix "a" covers 0xa0 up to
      // and including 0xaf.
      const std::uint64_t first = *v << spread_bits;
      if (first >= shards) continue;
      const std::uint64_t last = std::min(first + f, shards);
      for (std::uint64_t i = first; i < last; ++i) bump(i);
    }
  }

  const std::size_t digits = width / 4;
  // Zero-padded to one digit per four bits, so index 10 is "a" at width 4 but "0a" at width 8.
  auto text_of = [&](std::uint64_t i) { return fmt::format("{:0{}x}", i, digits); };
  std::vector<bool> taken(shards, false);
  taken[home_index] = true;
  std::vector<std::string> extras;
  auto full = [&] { return extras.size() >= kAutoShardMaxExtras || extras.size() + 1 >= wanted; };

  for (const auto& prefix : current_prefixes) {
    if (full()) break;
    // A prefix of another length belongs to another width, where its number names a different
    // shard.
    if (prefix.size() != digits) continue;
    auto v = read_hex(prefix);
    if (!v || *v >= shards || *v == home_index) continue;
    if (taken[*v]) continue;
    taken[*v] = true;
    // A shard covered by exactly 3 others is kept if already held but not newly taken below, which
    // damps back-and-forth changes. It is marked as taken either way, so a duplicate prefix is
    // passed over.
    if (coverage[*v] > kAutoShardKeepThreshold) continue;
    extras.push_back(text_of(*v));
  }

  if (!full()) {
    std::vector<std::uint64_t> free;
    for (std::uint64_t i = 0; i < shards; ++i)
      if (!taken[i] && coverage[i] < kAutoShardFillThreshold) free.push_back(i);
    // Nearness is the XOR with the home index: from home 5, shard 4 (distance 1) comes before 7
    // (2) and 1 (4). Distinct shards have distinct distances, so the order is fully determined.
    std::sort(free.begin(), free.end(),
              [&](std::uint64_t a, std::uint64_t b) { return (a ^ home_index) < (b ^ home_index); });
    for (std::uint64_t i : free) {
      if (full()) break;
      extras.push_back(text_of(i));
      taken[i] = true;
    }
  }

  AutoShardPlan plan;
  plan.shard_bits = width;
  plan.shard_prefixes.reserve(extras.size() + 1);
  plan.shard_prefixes.push_back(home);
  for (auto& e : extras) plan.shard_prefixes.push_back(std::move(e));
  return plan;
}

}  // namespace qb::core::vessa
