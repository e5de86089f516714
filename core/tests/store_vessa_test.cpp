/*
 * Checks the store's bookkeeping of fragments: replacing and totalling rows, listing a shard page
 * by page, evicting by last use, and recording which peer confirmed which fragment. Times come
 * from the fixture's clock or are passed in, so tests move the clock or pick stamps to fix the
 * order of rows. Results whose order is not under test are sorted before they are compared.
 */
#include <algorithm>

#include "core/tests/store_fixture.h"

namespace qb::core::store_vessa_test {
namespace {

using namespace fixture;

using StoreVessa = StoreTest;

// Works on its own copy, so a returned list can be passed straight in.
std::vector<std::string> sorted_cids(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(StoreVessa, FragmentRowsReplaceWholeAndTotal) {
  EXPECT_EQ(ok(store->fragment_totals()), (FragmentTotals{0, 0}));
  ok(store->put_fragment("c1", "image/png", 10, "a", 4));
  // Plants a count that the second put has to reset to 0.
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
  // c1 counts once, with its new size: 30 + 5 = 35.
  EXPECT_EQ(ok(store->fragment_totals()), (FragmentTotals{2, 35}));
  auto all = ok(store->list_all());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<FragmentRef>{{"c1", "b", 8}, {"c2", "b", 8}}));

  EXPECT_EQ(ok(store->delete_fragment(std::vector<std::string>{})), 0u);
  // The count covers rows really deleted; the missing id is skipped without an error.
  EXPECT_EQ(ok(store->delete_fragment(std::vector<std::string>{"c1", "missing", "c2"})), 2u);
}

TEST_F(StoreVessa, ShardListingPagesInRowOrderAcrossWidths) {
  // Five fragments of shard "ab" in one second, under two widths, and two of other shards.
  const std::vector<std::string> ab = {"ab01", "AB02", "ab03", "ab04", "ab05"};
  // Widths alternate 8, 4, 8, 4, 8, so a listing that looked at one stored width alone would lose
  // rows.
  for (std::size_t i = 0; i < ab.size(); ++i) ok(store->put_fragment(ab[i], "x", 1, "ab", i % 2 ? 4 : 8));
  ok(store->put_fragment("cd01", "x", 1, "cd", 8));
  ok(store->put_fragment("a901", "x", 1, "a9", 8));

  // Pages of two: nothing repeated, nothing lost, each cursor the last row's position.
  std::vector<std::string> listed;
  std::int64_t since = 0;
  // Five rows in pages of two take three pages and then an empty one. The bound of ten keeps a
  // cursor that stops advancing from looping for ever.
  for (int pages = 0; pages < 10; ++pages) {
    // The prefix matches whatever its case, here "aB" against "AB02", while the ids come back as
    // they were stored.
    auto page = ok(store->list_shard_fragments_since("aB", 8, since, 2));
    listed.insert(listed.end(), page.cids.begin(), page.cids.end());
    if (page.cids.empty()) {
      EXPECT_EQ(page.cursor, since);
      break;
    }
    EXPECT_GT(page.cursor, since);
    since = page.cursor;
  }
  EXPECT_EQ(listed, ab);

  // Four bits take the first digit; none takes everything; a prefix too short matches nothing.
  EXPECT_EQ(ok(store->list_shard_fragments_since("a", 4, 0, 100)).cids.size(), 6u);
  // The table holds seven rows. The four-bit query above loses just cd01 and finds six.
  EXPECT_EQ(ok(store->list_shard_fragments_since("", 0, 0, 100)).cids.size(), 7u);
  EXPECT_TRUE(ok(store->list_shard_fragments_since("a", 8, 0, 100)).cids.empty());
  // A cursor past the last row comes back unchanged, so an asker can keep using it.
  EXPECT_EQ(ok(store->list_shard_fragments_since("ab", 8, 1'000'000, 2)), (ShardPage{{}, 1'000'000}));
}

TEST_F(StoreVessa, EvictionTakesLeastRecentlyServedUntilUnderTarget) {
  struct Case {
    std::uint64_t target;
    std::vector<std::string> evicted;
  };
  // The rows total 60, so targets of 60 and 70 evict nothing. For 45, dropping s10 leaves 50,
  // which is still too much, and dropping s20 leaves 30. For 25 the last row has to go as well.
  const Case cases[] = {{60, {}}, {70, {}}, {50, {"s10"}}, {45, {"s10", "s20"}}, {25, {"s10", "s20", "s30"}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    exec("DELETE FROM vessa_fragments");
    for (int size : {10, 20, 30}) {
      ok(store->put_fragment("s" + std::to_string(size), "x", size, "a", 4));
      // Gives each row its own last-served second, so the eviction order is fixed.
      clock.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(ok(store->evict_lru_fragments(c.target)), c.evicted);
  }
  // Equal last-served times fall back to storage time.
  exec(
      "DELETE FROM vessa_fragments; INSERT INTO vessa_fragments (cid, size, stored_at, last_served_at) "
      "VALUES "
      "('late', 10, 9, 1), ('early', 10, 2, 1)");
  // The total of 20 has to come down to 10, and "early" was stored first.
  EXPECT_EQ(ok(store->evict_lru_fragments(10)), std::vector<std::string>{"early"});
}

TEST_F(StoreVessa, AServedFragmentIsStampedAndEvictedAfterTheUnservedOnes) {
  ok(store->put_fragment("old", "x", 10, "a", 4));
  ok(store->put_fragment("new", "x", 10, "a", 4));
  // Later than either was stored.
  EXPECT_TRUE(ok(store->mark_fragment_served("old", 4'000'000'000)));
  EXPECT_TRUE(ok(store->mark_fragment_served("old", 4'000'000'001)));
  // Serving an unknown fragment answers false and is not an error.
  EXPECT_FALSE(ok(store->mark_fragment_served("absent", 4'000'000'001)));
  EXPECT_EQ(count("vessa_fragments WHERE cid = 'old' AND last_served_at = 4000000001 AND hit_count = 2"), 1);
  // The one served lately stays; the other goes first.
  EXPECT_EQ(ok(store->evict_lru_fragments(10)), std::vector<std::string>{"new"});
}

TEST_F(StoreVessa, ConfirmationsRefreshAndPruneBySevenDays) {
  ok(store->confirm_fragment("p1", "c", 500));
  // The later call wins even with an earlier time; the larger stamp is not kept.
  ok(store->confirm_fragment("p1", "c", 400));
  EXPECT_EQ(count("vessa_confirmations WHERE last_confirmed = 400"), 1);
  // Seven days are 604,800 seconds, so at 1,000,000 the limit is 395,200. A stamp exactly on it is
  // kept, and the one a second older is dropped.
  ok(store->confirm_fragment("p2", "c", 395'200));
  ok(store->confirm_fragment("p3", "d", 395'199));
  ok(store->confirm_fragment("p3", "e", 900'000));

  // An age beyond now prunes nothing.
  EXPECT_EQ(ok(store->prune_and_list_confirmations(1000, 604'800)).size(), 4u);
  EXPECT_EQ(sorted_cids(ok(store->list_confirmed_cids_since(1'000'000, 604'800))),
            (std::vector<std::string>{"c", "e"}));
  // Removes p1's confirmation of c and p3's of d. c itself is still held by p2.
  auto kept = ok(store->prune_and_list_confirmations(1'000'000, 604'800));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<PeerCid>{{"p2", "c"}, {"p3", "e"}}));
  ok(store->delete_confirmation("p2", "c"));
  // Deleting a confirmation that is already gone succeeds.
  ok(store->delete_confirmation("p2", "c"));
  EXPECT_EQ(ok(store->list_confirmed_cids_since(10, 604'800)), std::vector<std::string>{"e"});
}

}  // namespace
}  // namespace qb::core::store_vessa_test
