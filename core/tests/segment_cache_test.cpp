#include "core/src/hls/segment_cache.h"

#include <gtest/gtest.h>

namespace qb::core::hls::segment_cache_test {
namespace {

Bytes bytes(std::size_t n, std::uint8_t v = 1) { return Bytes(n, v); }

TEST(HlsSegmentCache, BudgetAndEviction) {
  ManualClock clock;
  HlsSegmentCache cache(100, clock);
  cache.insert("a", bytes(40));
  clock.advance(1ms);
  cache.insert("b", bytes(40));
  // Larger than the whole budget: dropped, the older entry under the key stays.
  cache.insert("a", bytes(101));
  ASSERT_TRUE(cache.get("a"));
  EXPECT_EQ(cache.get("a")->size(), 40u);
  EXPECT_EQ(cache.used_bytes(), 80u);
  // "a" was read last, so "b" is the oldest and goes first.
  clock.advance(1ms);
  cache.insert("c", bytes(40));
  EXPECT_TRUE(cache.contains("a"));
  EXPECT_FALSE(cache.contains("b"));
  EXPECT_TRUE(cache.contains("c"));
  // Re-inserting a key counts only the new length.
  cache.insert("c", bytes(10));
  EXPECT_EQ(cache.used_bytes(), 50u);
  // Exactly the budget evicts every other entry.
  cache.insert("d", bytes(100));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.contains("d"));
  EXPECT_EQ(cache.used_bytes(), 100u);
}

HlsPackage package(std::size_t segments, std::size_t seg_size) {
  HlsPackage pkg;
  pkg.init_cid = "init";
  pkg.init_segment = bytes(seg_size, 0xEE);
  for (std::size_t i = 0; i < segments; ++i) {
    HlsSegment s;
    s.data = bytes(seg_size, static_cast<std::uint8_t>(i));
    s.index = static_cast<std::uint32_t>(i);
    pkg.segments.push_back(std::move(s));
    pkg.segment_cids.push_back("s" + std::to_string(i));
  }
  return pkg;
}

// Which keys survive when the budget only holds `keep` files.
std::vector<std::string> survivors(const std::string& requested, std::size_t keep,
                                   std::optional<Bytes>* got) {
  ManualClock clock;
  HlsSegmentCache cache(10 * keep, clock);
  *got = cache.insert_package(package(6, 10), requested);
  std::vector<std::string> out;
  for (auto k : {"init", "s0", "s1", "s2", "s3", "s4", "s5"})
    if (cache.contains(k)) out.push_back(k);
  return out;
}

TEST(HlsSegmentCache, InsertPackageOrder) {
  std::optional<Bytes> got;
  // Requested s2: eviction takes s0, s1, then s5, s4, s3, then init, s2 last.
  EXPECT_EQ(survivors("s2", 7, &got), (std::vector<std::string>{"init", "s0", "s1", "s2", "s3", "s4", "s5"}));
  EXPECT_EQ(survivors("s2", 3, &got), (std::vector<std::string>{"init", "s2", "s3"}));
  EXPECT_EQ(survivors("s2", 2, &got), (std::vector<std::string>{"init", "s2"}));
  EXPECT_EQ(survivors("s2", 1, &got), (std::vector<std::string>{"s2"}));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], 2);
  // Requested init: it is the newest, segment 0 just before it.
  EXPECT_EQ(survivors("init", 2, &got), (std::vector<std::string>{"init", "s0"}));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0], 0xEE);
  // Unknown key: nothing returned, the package is cached all the same.
  EXPECT_EQ(survivors("zz", 7, &got).size(), 7u);
  EXPECT_FALSE(got);
}

TEST(HlsSegmentCache, FailureAndPackagingMarks) {
  ManualClock clock;
  HlsSegmentCache cache(100, clock);
  cache.mark_failed("v");
  clock.advance(119s);
  EXPECT_TRUE(cache.recently_failed("v"));
  clock.advance(1s);
  EXPECT_FALSE(cache.recently_failed("v"));
  EXPECT_EQ(cache.failed_count(), 0u);
  // insert clears a failure mark.
  cache.mark_failed("w");
  cache.insert("w", bytes(1));
  EXPECT_FALSE(cache.recently_failed("w"));

  EXPECT_TRUE(cache.begin_packaging("v"));
  EXPECT_FALSE(cache.begin_packaging("v"));
  cache.end_packaging("v");
  EXPECT_TRUE(cache.begin_packaging("v"));
  clock.advance(600s);
  EXPECT_TRUE(cache.begin_packaging("v"));

  for (int i = 0; i < 8192; ++i) cache.mark_failed("k" + std::to_string(i));
  EXPECT_EQ(cache.failed_count(), 8192u);
  cache.mark_failed("new");
  EXPECT_EQ(cache.failed_count(), 1u);
  EXPECT_TRUE(cache.recently_failed("new"));
}

}  // namespace
}  // namespace qb::core::hls::segment_cache_test
