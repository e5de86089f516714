// The automatic shard choice step by step, and the registry's capacity total.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>

#include "core/src/vessa/auto.h"
#include "core/src/vessa/shard.h"

namespace qb::core::vessa::auto_test {
namespace {

p2p::PeerId new_peer() { return p2p::Keypair::generate().peer_id(); }

VessaPeer peer_with(std::uint32_t capacity, std::uint8_t bits = 0, std::vector<std::string> prefixes = {}) {
  VessaPeer p;
  p.peer_id = new_peer();
  p.capacity_gb = capacity;
  p.shard_bits = bits;
  p.shard_prefixes = std::move(prefixes);
  return p;
}

std::vector<VessaPeer> peers(std::size_t n, std::uint32_t capacity, std::uint8_t bits = 8,
                             std::vector<std::string> prefixes = {"00"}) {
  std::vector<VessaPeer> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(peer_with(capacity, bits, prefixes));
  return out;
}

struct AutoShards : ::testing::Test {
  p2p::PeerId own = new_peer();
  std::string home(std::uint8_t bits) { return shard_prefix_for(own.to_bytes(), bits); }
};

TEST_F(AutoShards, WidthFollowsNetworkSizeAndShare) {
  struct Case {
    std::string name;
    std::uint32_t own_capacity;
    std::size_t others;
    std::uint32_t their_capacity;
    std::uint8_t width;
  };
  const std::vector<Case> cases = {
      {"unlimited", 0, 100, 10, 0},
      {"empty registry", 10, 0, 10, 0},
      {"three nodes", 10, 2, 10, 0},
      {"no other capacity", 10, 100, 0, 0},
      {"47 others, 30: share too small", 30, 47, 10, 0},
      {"47 others, 40", 40, 47, 10, 4},
      {"767 others, small share: 8 needs 768", 1, 766, 10, 0},
      {"767 others, 8 bits", 40, 767, 10, 8},
  };
  for (const auto& c : cases) {
    auto plan = compute_auto_shards(own, c.own_capacity, {}, peers(c.others, c.their_capacity));
    EXPECT_EQ(plan.shard_bits, c.width) << c.name;
    if (c.width == 0) {
      EXPECT_TRUE(plan.shard_prefixes.empty()) << c.name;
    } else {
      ASSERT_FALSE(plan.shard_prefixes.empty()) << c.name;
      EXPECT_EQ(plan.shard_prefixes[0], home(c.width)) << c.name;
    }
  }
  // 48 nodes, own 40 of 510: H = 40 / 31 = 1, the home prefix alone.
  EXPECT_EQ(compute_auto_shards(own, 40, {}, peers(47, 10)).shard_prefixes,
            std::vector<std::string>{home(4)});
}

TEST_F(AutoShards, OwnEntriesAreIgnored) {
  auto reg = peers(46, 10);
  VessaPeer me = peer_with(10000);
  me.peer_id = own;
  reg.push_back(me);
  reg.push_back(me);
  EXPECT_EQ(compute_auto_shards(own, 40, {}, reg).shard_bits, 0) << "n is 47 without our own entries";
}

TEST_F(AutoShards, FillTakesTheNearestFreeShardsByXor) {
  // 47 others of 10 and our 110: u = 580, s = 36, H = 3.
  auto reg = peers(47, 10, 8, {"ff"});
  auto plan = compute_auto_shards(own, 110, {}, reg);
  ASSERT_EQ(plan.shard_bits, 4);
  ASSERT_EQ(plan.shard_prefixes.size(), 3u);
  const unsigned h = std::stoul(home(4), nullptr, 16);
  // The others' width-8 prefix "ff" is narrower than width 4: they are ignored, all free.
  std::vector<unsigned> want;
  for (unsigned i = 0; i < 16; ++i)
    if (i != h) want.push_back(i);
  std::sort(want.begin(), want.end(), [&](unsigned a, unsigned b) { return (a ^ h) < (b ^ h); });
  EXPECT_EQ(plan.shard_prefixes[1], fmt::format("{:x}", want[0]));
  EXPECT_EQ(plan.shard_prefixes[2], fmt::format("{:x}", want[1]));
}

TEST_F(AutoShards, KeepPassBeforeFillAndCoverageThresholds) {
  const unsigned h = std::stoul(home(4), nullptr, 16);
  const std::string a = fmt::format("{:x}", (h + 1) % 16), b = fmt::format("{:x}", (h + 2) % 16);
  // Others at width 4 on shard a (4 of them: above the keep threshold) and b (3: kept, not
  // taken anew).
  auto reg = peers(41, 10, 4, {fmt::format("{:x}", (h + 5) % 16)});
  for (int i = 0; i < 4; ++i) reg.push_back(peer_with(10, 4, {a}));
  for (int i = 0; i < 3; ++i) reg.push_back(peer_with(10, 4, {"+" + b}));
  auto kept = compute_auto_shards(own, 110, std::vector<std::string>{"zz", a, b, b, home(4)}, reg);
  ASSERT_EQ(kept.shard_bits, 4);
  ASSERT_EQ(kept.shard_prefixes.size(), 3u);
  EXPECT_EQ(kept.shard_prefixes[1], b) << "b stays with 3 others, a goes with 4";
  EXPECT_NE(kept.shard_prefixes[2], a);
  EXPECT_NE(kept.shard_prefixes[2], b);

  // Unsharded peers count on every shard: with 47 of them nothing is kept or filled.
  auto flat = peers(47, 10, 0, {});
  EXPECT_EQ(compute_auto_shards(own, 110, std::vector<std::string>{b}, flat).shard_prefixes,
            (std::vector<std::string>{home(4)}))
      << "47 unsharded peers put every counter at 47";
}

TEST_F(AutoShards, AtMostThirtyTwoExtras) {
  // H bounds the plan: 1e6 of 1,000,767 at width 4 pays for 15 shards.
  auto plan = compute_auto_shards(own, 1'000'000, {}, peers(767, 1, 12, {}));
  ASSERT_EQ(plan.shard_bits, 4);
  EXPECT_EQ(plan.shard_prefixes.size(), 15u);
  // A total below the shard count makes the share 0 and H every shard: 32 extras at most.
  auto reg = peers(766, 0, 12, {});
  reg.push_back(peer_with(200, 12, {}));
  auto wide = compute_auto_shards(own, 1, {}, reg);
  ASSERT_EQ(wide.shard_bits, 8);
  ASSERT_EQ(wide.shard_prefixes.size(), 33u);
  for (const auto& p : wide.shard_prefixes) EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(wide.shard_prefixes[0], home(8));
}

TEST(RegistryCapacity, SumsSaturatingAndLeavesOneOut) {
  auto a = peer_with(10), b = peer_with(std::numeric_limits<std::uint32_t>::max());
  std::vector<VessaPeer> reg = {a, a, peer_with(5)};
  EXPECT_EQ(VessaRegistry::total_capacity_gb(reg), 25u);
  EXPECT_EQ(VessaRegistry::total_capacity_gb(reg, a.peer_id), 5u);
  EXPECT_EQ(VessaRegistry::total_capacity_gb({}), 0u);
  std::vector<VessaPeer> many(5, b);
  EXPECT_EQ(VessaRegistry::total_capacity_gb(many), 5ull * std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace qb::core::vessa::auto_test
