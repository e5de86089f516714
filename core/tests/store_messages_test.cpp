/*
 * Exercises how the store keeps messages: paging by position, writes from this node and from the
 * network, group statistics, lookups and the marks for history sync. A position is the timestamp,
 * then the order of first storage, and the paging tests check that order from several sides.
 * Writes adjust the statistics by differences, so tests seed odd totals or plant rows by raw SQL
 * to tell an adjustment from a recount. Triggers make SQLite refuse chosen writes, which shows
 * what survives a failure and that the store can still write afterwards.
 */
#include <fmt/format.h>

#include "core/src/storage/rows.h"
#include "core/tests/store_fixture.h"

namespace qb::core::store_messages_test {
namespace {

using namespace fixture;

using StoreMessages = StoreTest;

// Keeps the page's order, so comparing ids also checks the sorting.
std::vector<std::string> ids(const std::vector<ChatMessage>& page) {
  std::vector<std::string> out;
  for (const auto& m : page) out.push_back(m.id);
  return out;
}

TEST_F(StoreMessages, PagesRunOldestFirstAndContinueByPosition) {
  for (int t = 1; t <= 5; ++t) ok(store->upsert_message(msg("g", "m" + std::to_string(t), t)));
  ok(store->upsert_message(msg("other", "x", 9)));
  EXPECT_EQ(ids(ok(store->get_recent_messages("g", 3))), (std::vector<std::string>{"m3", "m4", "m5"}));
  // The cursor itself is left out: m3 is not returned, and two rows come back though three were
  // allowed.
  EXPECT_EQ(ids(ok(store->get_messages_before("g", 3, "m3", 3))), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(ok(store->get_messages_before("g", 0, "zzz", 3)).empty());
  // A negative limit means no limit; the sixth message belongs to another group.
  EXPECT_EQ(ok(store->get_recent_messages("g", -1)).size(), 5u);
}

// Pages up to the slot bound are filled from the back, larger or unbounded ones read and
// then reversed; every size, and a page cut short by the group's oldest message, gives the
// newest rows oldest first.
TEST_F(StoreMessages, PagesOfEverySizeRunOldestFirst) {
  constexpr int kRows = 300;
  // With fewer rows than the bound, the limits around it would not reach both ways of filling a
  // page.
  static_assert(kRows > rows::kSlotPageRows);
  for (int t = 1; t <= kRows; ++t) ok(store->upsert_message(msg("g", fmt::format("m{:03}", t), t)));
  // Gives the n newest ids with a number under below, oldest first: newest(2, 40) is m038, m039.
  // The lower end is clamped to 1, so newest(50, 40) is m001 to m039.
  auto newest = [&](std::int64_t n, int below) {
    std::vector<std::string> want;
    for (int t = static_cast<int>(std::max<std::int64_t>(1, below - n)); t < below; ++t)
      want.push_back(fmt::format("m{:03}", t));
    return want;
  };
  const std::int64_t bound = rows::kSlotPageRows;
  // The limits sit just under, on and just over the slot bound, and likewise around the total
  // number of rows.
  for (std::int64_t limit : {std::int64_t{1}, std::int64_t{2}, std::int64_t{50}, bound - 1, bound, bound + 1,
                             std::int64_t{kRows - 1}, std::int64_t{kRows}, std::int64_t{kRows + 1}}) {
    SCOPED_TRACE(limit);
    EXPECT_EQ(ids(ok(store->get_recent_messages("g", limit))), newest(limit, kRows + 1));
    EXPECT_EQ(ids(ok(store->get_messages_before("g", 280, "m280", limit))), newest(limit, 280));
    // Just 39 rows precede m040, so limits from 50 up give a page cut short, which must have no
    // empty slots in it.
    EXPECT_EQ(ids(ok(store->get_messages_before("g", 40, "m040", limit))), newest(limit, 40));
  }
  EXPECT_EQ(ids(ok(store->get_recent_messages("g", -1))), newest(kRows, kRows + 1));
  EXPECT_EQ(ids(ok(store->get_messages_before("g", 40, "m040", -1))), newest(kRows, 40));
  // Zero asks for nothing and must not be taken for the unbounded -1.
  EXPECT_TRUE(ok(store->get_recent_messages("g", 0)).empty());
  EXPECT_TRUE(ok(store->get_recent_messages("none", 50)).empty());
}

// A history page starts at the cursor's own second, in the order this node stored them.
TEST_F(StoreMessages, MessagesFromAreTheOldestAtOrAfterTheTimestampInStoredOrder) {
  for (int t = 1; t <= 5; ++t) ok(store->upsert_message(msg("g", "m" + std::to_string(t), t)));
  ok(store->upsert_message(msg("g", "a3", 3)));  // stored after m3, sorts before it
  ok(store->upsert_message(msg("other", "x", 4)));
  struct Case {
    std::int64_t from;
    std::int64_t limit;
    std::vector<std::string> want;
  };
  // The start is inclusive and the limit keeps the oldest rows: from 3 with limit 2 gives m3 and
  // a3. Those share a second, and m3 comes first because it was stored first, though "a3" sorts
  // lower.
  const Case cases[] = {
      {0, 10, {"m1", "m2", "m3", "a3", "m4", "m5"}},
      {0, 2, {"m1", "m2"}},
      {3, 2, {"m3", "a3"}},
      {4, 10, {"m4", "m5"}},
      {5, 10, {"m5"}},
      {6, 10, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(ids(ok(store->get_messages_from("g", c.from, c.limit))), c.want);
  }
}

TEST_F(StoreMessages, KeysetPagingBreaksTimestampTiesByStoredOrder) {
  // Stored in this order; their ids sort otherwise ("10" < "9" < "B" < "a").
  for (const char* id : {"a", "B", "9", "10"}) ok(store->upsert_message(msg("g", id, 50)));
  ok(store->upsert_message(msg("g", "old", 49)));
  // Of the four messages in second 50, the last two stored count as newest.
  EXPECT_EQ(ids(ok(store->get_recent_messages("g", 2))), (std::vector<std::string>{"9", "10"}));
  struct Case {
    const char* before;
    std::vector<std::string> want;
  };
  // Before "9" come a and B from the same second, then old from the one before. A cursor id that
  // is not found has no place within the second, so the whole second is skipped.
  const Case cases[] = {
      {"10", {"a", "B", "9"}}, {"9", {"old", "a", "B"}}, {"B", {"old", "a"}}, {"a", {"old"}},
      {"", {"old"}},      // no id: older than the second
      {"gone", {"old"}},  // not stored: likewise
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(ids(ok(store->get_messages_before("g", 50, c.before, 3))), c.want);
  }
  // Walking pages of one visits every message exactly once.
  std::vector<std::string> seen;
  // Each page's message is the next cursor. With four messages in one second, a cursor of the
  // timestamp alone would either skip some of them or return the same one again.
  auto page = ok(store->get_recent_messages("g", 1));
  while (!page.empty()) {
    seen.push_back(page[0].id);
    page = ok(store->get_messages_before("g", page[0].timestamp, page[0].id, 1));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"10", "9", "B", "a", "old"}));
}

// The place of a message among those of its second is where it was first stored: a later
// write of it (the node's own, or a copy from its sender) keeps it, a row written by any
// other hand takes the next place too, and only a message removed and stored again moves.
TEST_F(StoreMessages, AMessageKeepsThePlaceItWasFirstStoredIn) {
  // The ids go in descending order, so sorting by id would give the reverse of what is expected.
  for (const char* id : {"z", "y", "x"}) ok(store->upsert_message(msg("g", id, 50)));
  auto again = msg("g", "z", 50, 7);
  again.text = "otra vez";
  ok(store->upsert_message(again));
  auto copy = msg("g", "y", 50);
  copy.text = "copia";
  EXPECT_EQ(ok(store->upsert_network_message(copy)), NetworkWrite::kReplaced);
  // These rows name no stored_seq, yet they must line up after x in the order they were inserted.
  exec("INSERT INTO messages (id, group_id, timestamp) VALUES ('w', 'g', 50), ('v', 'g', 50)");
  EXPECT_EQ(ok(store->upsert_network_message(msg("g", "u", 50))), NetworkWrite::kAdded);
  const std::vector<ChatMessage> batch{msg("g", "t", 50), msg("g", "y", 50), msg("g", "s", 50)};
  // y is already stored, so it is reported as not added and keeps its second place; t and s go to
  // the end.
  EXPECT_EQ(ok(store->insert_absent_messages(batch)), (std::vector<bool>{true, false, true}));
  const std::vector<std::string> order{"z", "y", "x", "w", "v", "u", "t", "s"};
  EXPECT_EQ(ids(ok(store->get_recent_messages("g", -1))), order);
  EXPECT_EQ(ok(store->get_message_text("g", "z")), "otra vez");
  EXPECT_EQ(ok(store->get_message_text("g", "y")), "copia");
  // Six of the eight rows went through the store, and the 7 bytes come from the rewrite of z.
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{6, 7}));  // the planted rows keep none

  ok(store->delete_message("g", "z"));
  // Deleting gave up the first place, so z now goes last.
  ok(store->upsert_message(msg("g", "z", 50)));
  EXPECT_EQ(ids(ok(store->get_recent_messages("g", -1))),
            (std::vector<std::string>{"y", "x", "w", "v", "u", "t", "s", "z"}));
  EXPECT_EQ(ids(ok(store->get_messages_before("g", 50, "w", -1))), (std::vector<std::string>{"y", "x"}));
}

// Guards the speed of paging through SQLite's own plan text, so a changed index or ORDER BY fails
// here even when the pages are still correct.
TEST_F(StoreMessages, PagingQueriesSeekTheGroupIndex) {
  auto c = raw();
  for (const auto& sql : {rows::recent_messages_sql(), rows::messages_before_sql()}) {
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of the step.
    auto plan = c.query("EXPLAIN QUERY PLAN " + sql, [](const Row& r) { return r.text(3); });
    ASSERT_TRUE(plan) << plan.error().text();
    std::string all;
    for (const auto& line : *plan) all += line + "\n";
    SCOPED_TRACE(all);
    EXPECT_NE(all.find("USING INDEX idx_messages_group_order (group_id=?"), std::string::npos);
    // A temporary B-tree would mean that the rows are sorted after reading, so even a small page
    // would cost a read of the whole group.
    EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos);
    EXPECT_EQ(all.find("SCAN"), std::string::npos);
  }
  auto before =
      c.query("EXPLAIN QUERY PLAN " + rows::messages_before_sql(), [](const Row& r) { return r.text(3); });
  ASSERT_TRUE(before);
  // The position bounds the index range instead of filtering the group's newer rows.
  EXPECT_NE((*before)[0].find("(timestamp,stored_seq,id)<(?,?,?)"), std::string::npos) << (*before)[0];
}

TEST_F(StoreMessages, WholeRecordsRoundTripWithListsAndLenientColumns) {
  auto m = msg("g", "m1", 7, 1234);
  m.media_cid = "c1";
  // The largest unsigned 32-bit value, which a signed 32-bit read would not return intact.
  m.media_width = 4294967295u;
  m.media_height = 3;
  m.thumb_data = {9, 8, 7};
  m.hls_segment_cids = {"X", "Y"};
  m.reshare_of_msg_id = "m0";
  ok(store->upsert_message(m));
  EXPECT_EQ(ok(store->get_recent_messages("g", 5)), std::vector<ChatMessage>{m});
  // The list is kept as one text joined with commas.
  EXPECT_EQ(count("messages WHERE hls_segment_cids = 'X,Y'"), 1);

  // Plants three oddities that a message read must tolerate: an empty list entry, text in a number
  // column and a blob in a text column.
  exec("UPDATE messages SET hls_segment_cids = 'X,,Y', media_width = 'ancho', thumb_cid = x'05'");
  auto back = ok(store->get_message_by_media_cid("c1"));
  ASSERT_TRUE(back);
  // The empty entry is kept here, since whole messages return the list as stored. The wrongly
  // typed columns below turn into 0 and an empty string.
  EXPECT_EQ(back->hls_segment_cids, (std::vector<std::string>{"X", "", "Y"}));
  EXPECT_EQ(back->media_width, 0u);
  EXPECT_EQ(back->thumb_cid, "");
  EXPECT_EQ(back->media_height, 3u);
  // Every listing reads whole rows the same way.
  EXPECT_EQ(ok(store->get_recent_messages("g", 5)), std::vector<ChatMessage>{*back});
  EXPECT_EQ(ok(store->get_recent_messages("g", -1)), std::vector<ChatMessage>{*back});
  EXPECT_EQ(ok(store->get_messages_before("g", 8, "m", 5)), std::vector<ChatMessage>{*back});
  EXPECT_EQ(ok(store->get_messages_from("g", 0, 5)), std::vector<ChatMessage>{*back});
  EXPECT_EQ(ok(store->list_group_media_messages("g")), std::vector<ChatMessage>{*back});
  EXPECT_EQ(ok(store->get_message("g", "m1")), back);

  // A strict column of another type fails the whole page, on whichever row it is.
  ok(store->upsert_message(msg("g", "m2", 8)));
  ok(store->upsert_message(msg("g", "m3", 9)));
  exec("UPDATE messages SET sender_name = x'35' WHERE id = 'm2'");
  // A bounded and an unbounded page, because the two are filled differently and both must report
  // the error.
  for (std::int64_t limit : {3, -1}) {
    auto page = store->get_recent_messages("g", limit);
    ASSERT_FALSE(page);
    EXPECT_NE(page.error().text().find("Invalid column type Blob at index: 3, name: sender_name"),
              std::string::npos)
        << page.error().text();
  }
  EXPECT_FALSE(store->get_messages_before("g", 10, "", 3));
  EXPECT_FALSE(store->get_messages_from("g", 0, 3));
  // A page of one stops at m3 and does not reach the bad row, so it succeeds.
  EXPECT_EQ(ids(ok(store->get_recent_messages("g", 1))), std::vector<std::string>{"m3"});

  // The timestamp is a strict column too: a wrong type is an error and not a 0.
  exec("UPDATE messages SET timestamp = 'ayer'");
  EXPECT_FALSE(store->get_recent_messages("g", 5));
}

TEST_F(StoreMessages, StatisticsFollowEveryWriteAndNeverGoNegative) {
  // Starts from totals that match no stored rows. Adding 100 gives 3 and 600, replacing it with 40
  // gives 540, and deleting it gives 2 and 500; a recount would give 1 and 100 at the first step.
  exec("INSERT INTO group_stats VALUES ('g', 2, 500)");
  ok(store->upsert_message(msg("g", "m1", 1, 100)));
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{3, 600}));
  ok(store->upsert_message(msg("g", "m1", 1, 40)));
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{3, 540}));
  ok(store->delete_message("g", "m1"));
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{2, 500}));
  ok(store->delete_message("g", "m1"));  // not stored: nothing changes
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{2, 500}));

  // Without a statistics row a replacement records its raw delta, read back as 0.
  exec("INSERT INTO messages (id, group_id, media_size) VALUES ('m9', 'h', 100)");
  // The planted row had 100 and the new one has 30, so the difference is -70 and the count does
  // not change.
  ok(store->upsert_message(msg("h", "m9", 1, 30)));
  EXPECT_EQ(count("group_stats WHERE group_id = 'h' AND message_count = 0 AND total_size = -70"), 1);
  EXPECT_EQ(ok(store->get_group_stats("h")), (GroupStats{0, 0}));

  exec(
      "INSERT INTO group_stats VALUES ('z', 0, 0); INSERT INTO messages (id, group_id, media_size) VALUES "
      "('m', 'z', 10)");
  // Taking one message and 10 bytes from zero totals must still read back as 0 and 0.
  ok(store->delete_message("z", "m"));
  EXPECT_EQ(ok(store->get_group_stats("z")), (GroupStats{0, 0}));
  EXPECT_EQ(ok(store->get_group_stats("never")), (GroupStats{0, 0}));

  exec("INSERT INTO messages (id, group_id) VALUES ('q', 'nostats')");
  // Deleting from a group without a statistics row must not create one.
  ok(store->delete_message("nostats", "q"));
  EXPECT_EQ(count("group_stats WHERE group_id = 'nostats'"), 0);

  // A copy from the network moves them the same way, also over a stored row that does not
  // read back as a message.
  EXPECT_EQ(ok(store->upsert_network_message(msg("n", "m1", 1, 100))), NetworkWrite::kAdded);
  EXPECT_EQ(ok(store->get_group_stats("n")), (GroupStats{1, 100}));
  EXPECT_EQ(ok(store->upsert_network_message(msg("n", "m1", 1, 40))), NetworkWrite::kReplaced);
  EXPECT_EQ(ok(store->get_group_stats("n")), (GroupStats{1, 40}));
  exec("UPDATE messages SET timestamp = 'ayer' WHERE group_id = 'n'");
  // The old size, 40, must still be found although the timestamp is unreadable: 40 plus a
  // difference of 30 gives 70.
  EXPECT_EQ(ok(store->upsert_network_message(msg("n", "m1", 1, 70))), NetworkWrite::kReplaced);
  EXPECT_EQ(ok(store->get_group_stats("n")), (GroupStats{1, 70}));
}

// The row and its statistics share one transaction, yet a refused statistics write still
// keeps the message written before it, reports the failure, and leaves no transaction open.
TEST_F(StoreMessages, ARefusedStatisticsWriteKeepsItsMessageAndTheWriterFree) {
  // Covers both the first insert of a statistics row and its later update. RAISE(ABORT) undoes
  // just the failing statement and leaves the transaction open, so the store has to end it itself.
  exec(
      "CREATE TRIGGER refuse_new BEFORE INSERT ON group_stats BEGIN SELECT RAISE(ABORT, 'no stats'); END;"
      "CREATE TRIGGER refuse_change BEFORE UPDATE ON group_stats BEGIN SELECT RAISE(ABORT, 'no stats'); END");
  auto own = store->upsert_message(msg("g", "own", 1, 10));
  ASSERT_FALSE(own);
  EXPECT_NE(own.error().text().find("no stats"), std::string::npos) << own.error().text();
  auto copy = store->upsert_network_message(msg("g", "copy", 2, 20));
  ASSERT_FALSE(copy);
  EXPECT_NE(copy.error().text().find("no stats"), std::string::npos) << copy.error().text();
  // Both messages are there although both calls returned an error, so an error from these calls
  // does not mean that nothing was written.
  EXPECT_EQ(count("messages WHERE group_id = 'g'"), 2);
  EXPECT_EQ(count("group_stats"), 0);

  exec("DROP TRIGGER refuse_new");
  // Works only if the failed calls left no transaction behind. The new row starts at 1 and 5,
  // because own and copy are not counted in later.
  ok(store->upsert_message(msg("g", "later", 3, 5)));
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{1, 5}));
  // Insert is allowed again but update is still refused, so the delete reports an error.
  EXPECT_FALSE(store->delete_message("g", "own"));
  // Three messages had been stored, so the delete of own stands even though its statistics did not
  // follow.
  EXPECT_EQ(count("messages WHERE group_id = 'g'"), 2);
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{1, 5}));
  exec("DROP TRIGGER refuse_change");
  ok(store->delete_message("g", "later"));
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{0, 0}));
}

TEST_F(StoreMessages, RebuildRecountsFromMessages) {
  ok(store->upsert_message(msg("a", "1", 1, 10)));
  ok(store->upsert_message(msg("a", "2", 1, 5)));
  ok(store->upsert_message(msg("b", "1", 1, 0)));
  exec("UPDATE group_stats SET message_count = 99; INSERT INTO group_stats VALUES ('gone', 1, 1)");
  // The result is the number of groups that have messages: a and b, the latter with size 0. The
  // row for "gone" has no messages behind it and is removed.
  EXPECT_EQ(ok(store->rebuild_group_stats()), 2u);
  EXPECT_EQ(ok(store->get_group_stats("a")), (GroupStats{2, 15}));
  EXPECT_EQ(count("group_stats WHERE group_id = 'gone'"), 0);
  exec("DELETE FROM messages");
  // With no messages left there are no groups, and the old rows must go too.
  EXPECT_EQ(ok(store->rebuild_group_stats()), 0u);
  EXPECT_EQ(count("group_stats"), 0);
}

TEST_F(StoreMessages, NetworkCopiesNeverRewriteAnotherSendersMessage) {
  auto mine = msg("g", "m1", 1, 100);
  ok(store->upsert_message(mine));

  auto forged = mine;
  // Same group and id but another sender: the copy is refused as a normal result, not an error,
  // and neither text nor totals change.
  forged.sender_peer_id = {0x00, 0x24, 0x08, 0x02};
  forged.text = "forged";
  forged.media_size = 1;
  EXPECT_EQ(ok(store->upsert_network_message(forged)), NetworkWrite::kRefused);
  EXPECT_EQ(ok(store->get_message_text("g", "m1")), mine.text);
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{1, 100}));

  // The sender matches the stored one, so the text is replaced and the total drops from 100 to 60.
  auto edit = mine;
  edit.text = "edited";
  edit.media_size = 60;
  EXPECT_EQ(ok(store->upsert_network_message(edit)), NetworkWrite::kReplaced);
  EXPECT_EQ(ok(store->get_message_text("g", "m1")), "edited");
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{1, 60}));

  auto fresh = msg("g", "m2", 2, 5);
  EXPECT_EQ(ok(store->upsert_network_message(fresh)), NetworkWrite::kAdded);
  // 60 from the edited message plus 5 from the new one.
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{2, 65}));
  EXPECT_EQ(ok(store->get_recent_messages("g", 1)), std::vector<ChatMessage>{fresh});

  // An empty group or an empty id is an error here, and nothing is stored.
  for (auto bad : {msg("", "m3", 1), msg("g", "", 1)}) EXPECT_FALSE(store->upsert_network_message(bad));
  EXPECT_EQ(ok(store->count_group_messages("g")), 2);
}

TEST_F(StoreMessages, AbsentCopiesAreAddedInOneBatchAndStoredOnesLeftAlone) {
  auto mine = msg("g", "m1", 1, 100);
  ok(store->upsert_message(mine));
  auto same_sender_edit = mine;
  same_sender_edit.text = "edited";
  same_sender_edit.media_size = 1;
  auto fresh = msg("g", "m2", 2, 5);
  auto twice = fresh;
  twice.text = "second copy";
  auto elsewhere = msg("h", "m3", 3, 7);
  // One case for each outcome: already stored, new, repeated within the batch, new in another
  // group, no group, no id.
  const std::vector<ChatMessage> batch{same_sender_edit, fresh,           twice,
                                       elsewhere,        msg("", "x", 4), msg("g", "", 4)};
  // The answer has one flag per input, in input order. The second copy of m2 loses to the first,
  // and the entries without group or id are just false, where upsert_network_message returns an
  // error.
  EXPECT_EQ(ok(store->insert_absent_messages(batch)),
            (std::vector<bool>{false, true, false, true, false, false}));
  EXPECT_EQ(ok(store->get_message_text("g", "m1")), mine.text);
  EXPECT_EQ(ok(store->get_recent_messages("g", -1)), (std::vector<ChatMessage>{mine, fresh}));
  EXPECT_EQ(ok(store->get_recent_messages("h", -1)), std::vector<ChatMessage>{elsewhere});
  // 100 plus 5: the edit with size 1 left the stored message and its size alone.
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{2, 105}));
  EXPECT_EQ(ok(store->get_group_stats("h")), (GroupStats{1, 7}));
  EXPECT_TRUE(ok(store->insert_absent_messages(std::vector<ChatMessage>{})).empty());
  // Sending the same batch again adds nothing and leaves the totals as they were.
  EXPECT_EQ(ok(store->insert_absent_messages(batch)), std::vector<bool>(batch.size(), false));
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{2, 105}));
}

// A row the engine refuses is skipped and the rest of the batch kept; a failure that ends
// the transaction, or a refused statistics write, keeps nothing and leaves the writer free.
TEST_F(StoreMessages, AFailedBatchRowIsSkippedAndAFailedBatchKeepsNothing) {
  // ABORT undoes the single insert, so the transaction goes on and the next row can still be
  // added.
  exec(
      "CREATE TRIGGER refuse_row BEFORE INSERT ON messages WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, "
      "'bad row'); END");
  EXPECT_EQ(ok(store->insert_absent_messages(
                std::vector<ChatMessage>{msg("g", "a", 1, 1), msg("g", "bad", 2, 2), msg("g", "b", 3, 3)})),
            (std::vector<bool>{true, false, true}));
  // Sizes 1 and 3; the refused row's 2 must not be counted.
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{2, 4}));

  // ROLLBACK ends the whole transaction, so c, inserted just before, is lost with it.
  exec(
      "CREATE TRIGGER end_all BEFORE INSERT ON messages WHEN NEW.id = 'fatal' BEGIN SELECT RAISE(ROLLBACK, "
      "'gone'); END");
  auto ended = store->insert_absent_messages(
      std::vector<ChatMessage>{msg("g", "c", 4, 4), msg("g", "fatal", 5, 5), msg("g", "d", 6, 6)});
  ASSERT_FALSE(ended);
  EXPECT_NE(ended.error().text().find("gone"), std::string::npos) << ended.error().text();
  // Still a and b. Had the loop carried on after the rollback, d would have been written on its
  // own outside the transaction.
  EXPECT_EQ(ok(store->count_group_messages("g")), 2);

  exec("CREATE TRIGGER refuse_stats BEFORE UPDATE ON group_stats BEGIN SELECT RAISE(ABORT, 'no stats'); END");
  // Unlike a single write, a batch whose statistics are refused does not keep its message.
  auto refused = store->insert_absent_messages(std::vector<ChatMessage>{msg("g", "e", 7, 7)});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("no stats"), std::string::npos) << refused.error().text();
  EXPECT_EQ(ok(store->count_group_messages("g")), 2);
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{2, 4}));

  exec("DROP TRIGGER refuse_stats");
  // The same message now goes in, so the failed batches left nothing behind: 4 plus 7 gives 11.
  EXPECT_EQ(ok(store->insert_absent_messages(std::vector<ChatMessage>{msg("g", "e", 7, 7)})),
            std::vector<bool>{true});
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{3, 11}));
}

// A copy equal to the stored message (a history page re-sending what gossip brought) is a
// replacement that writes nothing: no row update, no statistics change; any difference,
// the media lists included, still writes.
TEST_F(StoreMessages, AnEqualNetworkCopyWritesNothing) {
  auto m = msg("g", "m1", 1, 100);
  m.hls_segment_cids = {"s1", "s2"};
  m.thumb_data = {1, 2, 3};
  EXPECT_EQ(ok(store->upsert_network_message(m)), NetworkWrite::kAdded);
  // The triggers note each row updated in either table, so a write shows up even when it changes
  // no value.
  exec("CREATE TABLE seen_writes (what TEXT);"
       "CREATE TRIGGER note_message AFTER UPDATE ON messages BEGIN INSERT INTO seen_writes VALUES ('m'); END;"
       "CREATE TRIGGER note_stats AFTER UPDATE ON group_stats BEGIN INSERT INTO seen_writes VALUES ('s'); END;");

  // The result is still kReplaced, so callers cannot tell from it whether a row was written.
  EXPECT_EQ(ok(store->upsert_network_message(m)), NetworkWrite::kReplaced);
  EXPECT_EQ(count("seen_writes"), 0);
  EXPECT_EQ(ok(store->get_group_stats("g")), (GroupStats{1, 100}));

  // Only the segment list differs, so a comparison that left the lists out would wrongly skip this
  // write.
  auto other_segments = m;
  other_segments.hls_segment_cids = {"s1"};
  EXPECT_EQ(ok(store->upsert_network_message(other_segments)), NetworkWrite::kReplaced);
  EXPECT_EQ(count("seen_writes WHERE what = 'm'"), 1);
  EXPECT_EQ(ok(store->get_recent_messages("g", 1)), std::vector<ChatMessage>{other_segments});

  // All but the sender equals the stored message, and it must still be refused.
  auto forged = other_segments;
  forged.sender_peer_id = {0x00, 0x24, 0x08, 0x02};
  EXPECT_EQ(ok(store->upsert_network_message(forged)), NetworkWrite::kRefused);
  EXPECT_EQ(ok(store->get_recent_messages("g", 1)), std::vector<ChatMessage>{other_segments});
}

// The same id in two groups names two messages, so text and sender lookups need the group as well.
// The sender's name is looked up by peer alone.
TEST_F(StoreMessages, LookupsByIdAreScopedToTheGroup) {
  auto a = msg("g1", "same", 1);
  a.text = "in g1";
  auto b = msg("g2", "same", 2);
  b.text = "in g2";
  b.sender_peer_id = {7};
  b.sender_name = "luis";
  ok(store->upsert_message(a));
  ok(store->upsert_message(b));
  EXPECT_EQ(ok(store->get_message_text("g1", "same")), "in g1");
  EXPECT_EQ(ok(store->get_message_text("g2", "same")), "in g2");
  EXPECT_EQ(ok(store->get_message_text("g3", "same")), std::nullopt);
  EXPECT_EQ(ok(store->get_message_sender("g2", "same")), Bytes{7});
  EXPECT_EQ(ok(store->get_message_sender("g2", "nope")), std::nullopt);
  EXPECT_EQ(ok(store->get_latest_sender_name(Bytes{7})), "luis");
  EXPECT_EQ(ok(store->get_latest_sender_name(Bytes{8})), std::nullopt);
  EXPECT_EQ(store->count_messages(), 2);
}

TEST_F(StoreMessages, MediaLookupsPickTheEarliestStoredAndMatchEmptyCids) {
  // b and a share the earliest second and b is stored first, so b must win although "a" sorts
  // lower and c was stored before both.
  for (auto [id, ts] : {std::pair{"c", 9}, {"b", 5}, {"a", 5}}) {
    auto m = msg("g", id, ts);
    m.media_cid = "cid";
    ok(store->upsert_message(m));
  }
  ok(store->upsert_message(msg("g", "plain", 1)));
  EXPECT_EQ(ok(store->get_first_message_with_media("g", "cid")), "b");
  // For an empty CID this lookup finds nothing, while the next one returns the message that has no
  // media. Callers cannot swap one for the other.
  EXPECT_EQ(ok(store->get_first_message_with_media("g", "")), std::nullopt);
  EXPECT_EQ(ok(store->get_message_by_media_cid(""))->id, "plain");
  EXPECT_EQ(ids(ok(store->list_group_media_messages("g"))), (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(StoreMessages, FullHistoryMarkIsSetOnce) {
  EXPECT_TRUE(ok(store->needs_full_history_sync("g")));
  ok(store->mark_full_history_synced("g"));
  // Marking twice must succeed and leave a single row.
  ok(store->mark_full_history_synced("g"));
  EXPECT_FALSE(ok(store->needs_full_history_sync("g")));
  EXPECT_EQ(count("group_sync_state WHERE full_history_synced = 1"), 1);
  // A row whose flag is 0 counts the same as no row.
  exec("UPDATE group_sync_state SET full_history_synced = 0");
  EXPECT_TRUE(ok(store->needs_full_history_sync("g")));
}

// An exchange proves the history whole from where it asked: from the start it sets any
// mark, from a later cursor it moves only a mark that reached that cursor, and nothing moves
// a mark back. The full-history flag and other groups stay as they were; a reopen keeps it.
TEST_F(StoreMessages, TheWholeHistoryMarkMovesOnFromWhereItReachedAndNeverBack) {
  struct Step {
    const char* what;
    std::int64_t from, to;
    bool moved;
    std::optional<std::int64_t> mark;
  };
  // The steps run in order on one group, each starting from the mark the last one left. With the
  // mark at 150, asking from 160 leaves a gap and is refused, while asking from 150 joins up and
  // moves it to 300.
  const Step steps[] = {
      {"from a later cursor with no mark: nothing before it is known", 100, 200, false, std::nullopt},
      {"from the start", 0, 150, true, 150},
      {"from past the mark: the seconds between are missing", 160, 300, false, 150},
      {"from the mark's own second", 150, 300, true, 300},
      {"from the start, ending before the mark", 0, 250, false, 300},
      {"from within, ending at the mark", 120, 300, false, 300},
      {"from within, ending past it", 120, 310, true, 310},
  };
  // Sets the flag first to show that it creates no mark, and that moving the mark later does not
  // clear it.
  ok(store->mark_full_history_synced("g"));
  EXPECT_EQ(ok(store->whole_history_mark("g")), std::nullopt);
  for (const auto& s : steps) {
    EXPECT_EQ(ok(store->extend_whole_history_mark("g", s.from, s.to)), s.moved) << s.what;
    EXPECT_EQ(ok(store->whole_history_mark("g")), s.mark) << s.what;
  }
  EXPECT_FALSE(ok(store->needs_full_history_sync("g")));
  EXPECT_EQ(ok(store->whole_history_mark("h")), std::nullopt);
  // A mark of 0 is a real mark and must stay distinct from having none.
  EXPECT_TRUE(ok(store->extend_whole_history_mark("h", 0, 0)));
  EXPECT_EQ(ok(store->whole_history_mark("h")), 0);
  EXPECT_TRUE(ok(store->needs_full_history_sync("h")));
  EXPECT_EQ(ok(store->whole_history_mark("g")), 310);

  // The first store is released before the file is opened again, so the marks must come from disk
  // and not from memory.
  store.reset();
  store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(ok(store->whole_history_mark("g")), 310);
  EXPECT_EQ(ok(store->whole_history_mark("h")), 0);
}

}  // namespace
}  // namespace qb::core::store_messages_test
