/*
 * Checks how the store keeps likes, reports and tombstones of group messages, and how it sums them
 * up per message. Rows go in through the store's calls, and `count` then looks at the tables with
 * plain SQL, taking a table name that may carry a WHERE clause. `exec` plants rows or rebuilds
 * tables where a test needs data of the wrong type. Store calls return a result that can fail, and
 * `ok` hands out its value, so a call that worked and answered false is told apart from one that
 * failed.
 */
#include <atomic>
#include <thread>

#include "core/tests/store_fixture.h"

namespace qb::core::store_moderation_test {
namespace {

using namespace fixture;

using StoreModeration = StoreTest;

TEST_F(StoreModeration, OneLikeAndOneReportPerPeerAndMessageOfAGroup) {
  // The inner bool says whether a row went in. l2 is turned away because peerA already liked m in
  // g, even with another score and time; l3 goes in because the group differs. A reused row id is
  // a failed result rather than a false one, hence the bare check on the fourth call.
  EXPECT_TRUE(ok(store->add_like("l1", "m", "g", "peerA", 0.5, 10, Bytes{1})));
  EXPECT_FALSE(ok(store->add_like("l2", "m", "g", "peerA", 0.9, 11, Bytes{2})));
  EXPECT_TRUE(ok(store->add_like("l3", "m", "g2", "peerA", 0.5, 10, {})));
  EXPECT_FALSE(store->add_like("l1", "other", "g", "peerB", 0.5, 10, {}));  // id taken: engine error
  // l1 and l3 remain.
  EXPECT_EQ(count("likes"), 2);

  EXPECT_TRUE(ok(store->add_report("r1", "m", "g", "peerA", 0.25, "spam", 10, {})));
  EXPECT_FALSE(ok(store->add_report("r2", "m", "g", "peerA", 0.25, "spam", 10, {})));
  EXPECT_TRUE(ok(store->add_report("r3", "m", "g", "peerB", 0.5, "", 12, {})));

  EXPECT_TRUE(ok(store->has_liked("g", "m", "peerA")));
  EXPECT_FALSE(ok(store->has_liked("g", "m", "peerB")));
  EXPECT_FALSE(ok(store->has_liked("g", "nomsg", "peerA")));
  EXPECT_TRUE(ok(store->has_reported("g", "m", "peerB")));
  // r1 and r3 give 0.25 + 0.5; the refused r2 adds nothing. The like sum stays 0.5 because l3
  // belongs to g2, and a message without likes sums to 0.0 instead of failing.
  EXPECT_DOUBLE_EQ(ok(store->sum_report_scores("g", "m")), 0.75);
  EXPECT_DOUBLE_EQ(ok(store->sum_like_scores("g", "m")), 0.5);
  EXPECT_DOUBLE_EQ(ok(store->sum_like_scores("g", "nomsg")), 0.0);

  auto reports = ok(store->list_message_reports("g", "m"));
  // The comparison below needs a fixed order, and the test does not count on the listing to give
  // one.
  std::sort(reports.begin(), reports.end(), [](auto& a, auto& b) { return a.id < b.id; });
  EXPECT_EQ(reports,
            (std::vector<ReportSummary>{{"r1", "peerA", 0.25, "spam", 10}, {"r3", "peerB", 0.5, "", 12}}));
}

// The eight threads use different row ids, l0 to l7, so the id cannot be what stops seven of them:
// the one-like-per-peer rule has to hold under concurrent calls.
TEST_F(StoreModeration, ConcurrentLikesOfOnePeerInsertOnce) {
  std::atomic<int> inserted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto r = store->add_like("l" + std::to_string(t), "m", "g", "peerA", 0.5, 1, {});
      // The result is tested before it is dereferenced. A failed call is not counted as an insert,
      // so the total shows how many calls reported a new row.
      if (r && *r) ++inserted;
    });
  }
  // The threads hold references to locals of this test, so they must end before the totals are
  // read and before the locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(inserted.load(), 1);
  EXPECT_EQ(count("likes"), 1);
}

TEST_F(StoreModeration, GroupListsCarryTheTextPeerIdAndFilterByTime) {
  ok(store->add_like("l1", "m", "g", "peerA", 0.5, 10, Bytes{1, 2}));
  ok(store->add_like("l2", "m2", "g", "peerA", 1, 20, {}));
  ok(store->add_report("r1", "m", "g", "peerB", 0.5, "spam", 10, Bytes{3}));
  auto likes = ok(store->list_group_likes("g"));
  ASSERT_EQ(likes.size(), 2u);
  // Either order of the two likes is accepted.
  auto l1 = likes[0].id == "l1" ? likes[0] : likes[1];
  // The voter comes back as the bytes of the text that was stored, with no decoding into a binary
  // peer id.
  EXPECT_EQ(l1, (ContentLike{"l1", "m", "g", to_bytes("peerA"), 0.5, 10, Bytes{1, 2}}));
  // A sync cursor's own second is included: records of that second may have been stored
  // after the asker's newest one.
  struct Since {
    std::int64_t from;
    std::size_t likes, reports;
  };
  // Likes lie at 10 and 20, the report at 10. From 10 both likes and the report are returned, from
  // 11 only l2, from 20 still l2, and from 21 nothing.
  for (const auto& c : {Since{9, 2, 1}, Since{10, 2, 1}, Since{11, 1, 0}, Since{20, 1, 0}, Since{21, 0, 0}}) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(ok(store->list_group_likes_since("g", c.from)).size(), c.likes);
    EXPECT_EQ(ok(store->list_group_reports_since("g", c.from)).size(), c.reports);
  }
  EXPECT_EQ(ok(store->list_group_reports("g")),
            (std::vector<ContentReport>{{"r1", "m", "g", to_bytes("peerB"), 0.5, "spam", 10, Bytes{3}}}));

  // A signature stored as text must not fail the list: the row may be missing or come back with an
  // empty signature, but the text must not be handed out as signature bytes.
  exec("UPDATE likes SET signature = 'text' WHERE id = 'l1'");
  for (const auto& l : ok(store->list_group_likes("g"))) EXPECT_TRUE(l.signature.empty() || l.id != "l1");
  // A timestamp that is not a number is treated more strictly than the signature: the whole list
  // fails. The same goes for a reason that is not valid UTF-8, as the byte ff is in the next
  // check.
  exec("UPDATE likes SET timestamp = 'ayer' WHERE id = 'l1'");
  EXPECT_FALSE(store->list_group_likes("g"));
  exec("UPDATE reports SET reason = CAST(x'ff' AS TEXT)");
  EXPECT_FALSE(store->list_group_reports("g"));
}

TEST_F(StoreModeration, PrunesKeepTheCutoffAndOrphanTombstonesGo) {
  ok(store->add_like("l1", "m", "g", "a", 0.5, 100, {}));
  ok(store->add_like("l2", "m", "h", "b", 0.5, 99, {}));
  ok(store->add_report("r1", "m", "g", "a", 0.5, "", 50, {}));
  ok(store->add_report("r2", "k", "g", "a", 0.5, "", 200, {}));
  ok(store->add_report("r3", "j", "other", "a", 0.5, "", 200, {}));
  ok(store->put_tombstone("m", "g", 0.1, 1));
  ok(store->put_tombstone("m", "g", 0.9, 2));
  ok(store->put_tombstone("k", "g", 0.5, 3));
  ok(store->put_tombstone("j", "g", 0.5, 3));  // its report is in another group
  // The second put for m in g replaced the first, both sum and time.
  EXPECT_EQ(count("tombstones WHERE message_id = 'm' AND weighted_report_sum = 0.9 AND hidden_at = 2"), 1);

  // The cutoff is exclusive: the like at 99 goes and the one at exactly 100 stays.
  EXPECT_EQ(ok(store->prune_likes_before(100)), 1u);
  EXPECT_EQ(count("likes WHERE id = 'l1'"), 1);
  // This has to run before the tombstones are pruned. It removes r1, the sole report on m in g,
  // and so makes that message's tombstone an orphan.
  EXPECT_EQ(ok(store->prune_reports_before(100)), 1u);
  // The tombstones of m and j go. The one of k stays because r2 still reports k in the same group.
  EXPECT_EQ(ok(store->prune_orphan_tombstones()), 2u);
  EXPECT_EQ(count("tombstones WHERE message_id = 'k'"), 1);
  EXPECT_EQ(count("tombstones"), 1);
}

TEST_F(StoreModeration, SummaryHasOneEntryPerDistinctIdWithinTheGroup) {
  ok(store->add_like("l1", "m1", "g", "me", 0.5, 1, {}));
  ok(store->add_like("l2", "m1", "g", "other", 0.25, 1, {}));
  ok(store->add_like("l3", "m2", "elsewhere", "me", 0.5, 1, {}));
  ok(store->add_report("r1", "m2", "g", "other", 0.25, "", 1, {}));
  ok(store->add_report("r2", "m2", "g", "me", 0.5, "", 1, {}));
  ok(store->put_tombstone("m2", "g", 0.75, 2));
  ok(store->put_tombstone("m1", "elsewhere", 0.75, 2));

  const std::vector<std::string> ids = {"m1", "m2", "m1", "m3"};
  // m1 is asked for twice and yields one entry. The size is asserted before the lookups because
  // `info["m3"]` would itself create a default entry and hide a missing one.
  auto info = ok(store->compute_message_moderation("g", ids, "me"));
  ASSERT_EQ(info.size(), 3u);
  // The like sum is 0.5 + 0.25. The tombstone for m1 lies in another group, so the first flag
  // stays false, while m2 has one in g and gets true. The like on m2 in the other group is
  // likewise left out.
  EXPECT_EQ(info["m1"], (ModerationInfo{2, 0, 0.0, false, true, false, 0.75}));
  EXPECT_EQ(info["m2"], (ModerationInfo{0, 2, 0.75, true, false, true, 0.0}));
  EXPECT_EQ(info["m3"], ModerationInfo{});

  // Peer ids compare exactly as text.
  auto other_form = ok(store->compute_message_moderation("g", ids, "ME"));
  EXPECT_FALSE(other_form["m1"].user_liked);
  EXPECT_TRUE(ok(store->compute_message_moderation("g", std::vector<std::string>{}, "me")).empty());
}

// A row whose id is not text names no requested id: it is passed over and changes no
// other message's figures. The tables are rebuilt with numeric ids so that such rows match.
TEST_F(StoreModeration, SummaryPassesOverRowsWhoseIdIsNotText) {
  exec(
      "DROP TABLE likes; CREATE TABLE likes (id TEXT PRIMARY KEY, message_id NUMERIC, group_id TEXT, "
      "voter_peer_id TEXT, voter_score REAL, timestamp INTEGER, signature BLOB); "
      "DROP TABLE reports; CREATE TABLE reports (id TEXT PRIMARY KEY, message_id NUMERIC, group_id TEXT, "
      "reporter_peer_id TEXT, reporter_score REAL, reason TEXT, timestamp INTEGER, signature BLOB); "
      "INSERT INTO likes VALUES ('l1', 'm1', 'g', 'me', 0.5, 1, x''), ('l2', '5', 'g', 'me', 0.25, 1, x''), "
      "('l3', '5', 'g', 'other', 0.25, 1, x''); "
      "INSERT INTO reports VALUES ('r1', '5', 'g', 'me', 0.5, '', 1, x'')");
  // Makes sure the setup works: NUMERIC affinity turns '5' into an integer, while 'm1' cannot be
  // converted and stays text.
  ASSERT_EQ(count("likes WHERE typeof(message_id) = 'integer'"), 2);
  const std::vector<std::string> ids = {"m1", "5"};
  auto info = ok(store->compute_message_moderation("g", ids, "me"));
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info["m1"], (ModerationInfo{1, 0, 0.0, false, true, false, 0.5}));
  // The id was asked for, so it has an entry, but its two likes and one report leave it at the
  // defaults.
  EXPECT_EQ(info["5"], ModerationInfo{});
}

TEST_F(StoreModeration, SummaryFailsPastTheEngineParameterLimit) {
  std::vector<std::string> ids;
  // SQLite by default takes 32766 bound parameters per statement, which leaves room for two more
  // values beside these 32764 ids. One id more goes over.
  for (int i = 0; i < 32764; ++i) ids.push_back("m" + std::to_string(i));
  // The like sits on the last id of the list, so the check shows that the end of a full-size list
  // is looked up too.
  ok(store->add_like("l1", "m32763", "g", "me", 0.5, 1, {}));
  auto at_limit = store->compute_message_moderation("g", ids, "me");
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(at_limit->size(), 32764u);
  EXPECT_TRUE((*at_limit)["m32763"].user_liked);
  ids.push_back("one more");
  auto past = store->compute_message_moderation("g", ids, "me");
  ASSERT_FALSE(past);
  EXPECT_NE(past.error().text().find("too many SQL variables"), std::string::npos) << past.error().text();
}

// An engine error while stepping through one of the statements fails the whole summary.
// Integer sums past 64 bits are such an error; the table is rebuilt without its REAL
// affinity so that the planted weights stay integers.
TEST_F(StoreModeration, SummaryFailsWholeOnAnErrorWhileStepping) {
  // This report is valid and readable, yet the summary must not come back with the report figures
  // alone.
  ok(store->add_report("r1", "m1", "g", "other", 0.5, "", 1, {}));
  exec(
      "DROP TABLE likes; CREATE TABLE likes (id TEXT PRIMARY KEY, message_id TEXT, group_id TEXT, "
      "voter_peer_id TEXT, voter_score, timestamp INTEGER, signature BLOB); "
      "INSERT INTO likes VALUES ('l1', 'm1', 'g', 'a', 9223372036854775807, 1, NULL), "
      "('l2', 'm1', 'g', 'b', 9223372036854775807, 1, NULL)");
  const std::vector<std::string> ids = {"m1"};
  auto info = store->compute_message_moderation("g", ids, "me");
  ASSERT_FALSE(info);
  EXPECT_NE(info.error().text().find("integer overflow"), std::string::npos) << info.error().text();
}

}  // namespace
}  // namespace qb::core::store_moderation_test
