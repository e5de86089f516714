#include <algorithm>

#include "core/tests/store_fixture.h"

namespace qb::core::store_vessa_test {
namespace {

using namespace fixture;

using StoreVessa = StoreTest;

std::vector<std::string> sorted_cids(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(StoreVessa, FragmentRowsReplaceWholeAndTotal) {
  EXPECT_EQ(ok(store->fragment_totals()), (FragmentTotals{0, 0}));
  ok(store->put_fragment("c1", "image/png", 10, "a", 4));
  exec("UPDATE vessa_fragments SET hit_count = 7");
  clock.advance(std::chrono::seconds(5));
  ok(store->put_fragment("c1", "video/mp4", 30, "b", 8));
  EXPECT_EQ(
      count("vessa_fragments WHERE cid = 'c1' AND stored_at = 1700000005 AND last_served_at = 1700000005 "
            "AND hit_count = 0 AND size = 30 AND mime_type = 'video/mp4'"),
      1);
  ok(store->put_fragment("c2", "x", 5, "b", 8));
  EXPECT_TRUE(store->has_fragment("c1"));
  EXPECT_FALSE(store->has_fragment("nope"));
  EXPECT_EQ(ok(store->fragment_totals()), (FragmentTotals{2, 35}));
  auto all = ok(store->list_all());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<FragmentRef>{{"c1", "b", 8}, {"c2", "b", 8}}));

  EXPECT_EQ(ok(store->delete_fragment(std::vector<std::string>{})), 0u);
  EXPECT_EQ(ok(store->delete_fragment(std::vector<std::string>{"c1", "missing", "c2"})), 2u);
}

TEST_F(StoreVessa, ShardListingPagesByStoredTime) {
  for (int i = 0; i < 4; ++i) {
    ok(store->put_fragment("c" + std::to_string(i), "x", 1, "ab", 8));
    clock.advance(std::chrono::seconds(10));
  }
  ok(store->put_fragment("other", "x", 1, "AB", 8));
  auto page = ok(store->list_shard_fragments_since("ab", 8, kNow + 10, 2));
  EXPECT_EQ(page, (ShardPage{{"c1", "c2"}, kNow + 20}));
  EXPECT_EQ(ok(store->list_shard_fragments_since("ab", 8, page.cursor, 2)),
            (ShardPage{{"c2", "c3"}, kNow + 30}));
  EXPECT_EQ(ok(store->list_shard_fragments_since("ab", 4, 0, 2)), (ShardPage{{}, 0}));
  EXPECT_EQ(ok(store->list_shard_fragments_since("ab", 8, kNow + 99, 2)), (ShardPage{{}, kNow + 99}));
}

TEST_F(StoreVessa, EvictionTakesLeastRecentlyServedUntilUnderTarget) {
  struct Case {
    std::uint64_t target;
    std::vector<std::string> evicted;
  };
  const Case cases[] = {{60, {}}, {70, {}}, {50, {"s10"}}, {45, {"s10", "s20"}}, {25, {"s10", "s20", "s30"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    exec("DELETE FROM vessa_fragments");
    for (int size : {10, 20, 30}) {
      ok(store->put_fragment("s" + std::to_string(size), "x", size, "a", 4));
      clock.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(ok(store->evict_lru_fragments(c.target)), c.evicted);
  }
  // Equal last-served times fall back to storage time.
  exec(
      "DELETE FROM vessa_fragments; INSERT INTO vessa_fragments (cid, size, stored_at, last_served_at) "
      "VALUES "
      "('late', 10, 9, 1), ('early', 10, 2, 1)");
  EXPECT_EQ(ok(store->evict_lru_fragments(10)), std::vector<std::string>{"early"});
}

TEST_F(StoreVessa, ConfirmationsRefreshAndPruneBySevenDays) {
  ok(store->confirm_fragment("p1", "c", 500));
  ok(store->confirm_fragment("p1", "c", 400));
  EXPECT_EQ(count("vessa_confirmations WHERE last_confirmed = 400"), 1);
  ok(store->confirm_fragment("p2", "c", 395'200));
  ok(store->confirm_fragment("p3", "d", 395'199));
  ok(store->confirm_fragment("p3", "e", 900'000));

  // An age beyond now prunes nothing.
  EXPECT_EQ(ok(store->prune_and_list_confirmations(1000, 604'800)).size(), 4u);
  EXPECT_EQ(sorted_cids(ok(store->list_confirmed_cids_since(1'000'000, 604'800))),
            (std::vector<std::string>{"c", "e"}));
  auto kept = ok(store->prune_and_list_confirmations(1'000'000, 604'800));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<PeerCid>{{"p2", "c"}, {"p3", "e"}}));
  ok(store->delete_confirmation("p2", "c"));
  ok(store->delete_confirmation("p2", "c"));
  EXPECT_EQ(ok(store->list_confirmed_cids_since(10, 604'800)), std::vector<std::string>{"e"});
}

}  // namespace
}  // namespace qb::core::store_vessa_test
