/*
 * Puts blocked hashes and block events into the store through its public calls, then checks the
 * result through those calls and through row counts on the tables. Raw SQL adds what the calls
 * cannot cause, such as a refused insert or a missing table.
 */
#include "core/tests/store_fixture.h"

namespace qb::core::store_content_filter_test {
namespace {

using namespace fixture;

using StoreContentFilter = StoreTest;

TEST_F(StoreContentFilter, ImportReplacesByHashAndTypeAndCountsEveryEntry) {
  EXPECT_EQ(ok(store->import_blocklist({})), 0u);
  const std::vector<BlocklistEntry> list = {
      {"aa", "sha256", "one"}, {"aa", "phash", "p"}, {"aa", "sha256", "two"}, {"bb", "sha256", "x"}};
  // The result counts entries handled, not rows: four entries hold three distinct pairs of hash
  // and type, so the table ends with three rows and "two" has replaced "one".
  EXPECT_EQ(ok(store->import_blocklist(list)), 4u);
  EXPECT_EQ(count("blocked_hashes"), 3);
  EXPECT_EQ(count("blocked_hashes WHERE hash = 'aa' AND hash_type = 'sha256' AND category = 'two' AND "
                  "source = 'remote_blocklist'"),
            1);
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(ok(store->import_blocklist(std::vector<BlocklistEntry>{{"bb", "sha256", "y"}})), 1u);
  auto listed = ok(store->list_blocked_hashes());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.back(), (BlocklistEntry{"bb", "sha256", "y"}));  // the newest import sorts last
  EXPECT_EQ(store->count_blocked_hashes("sha256"), 2);
  EXPECT_EQ(store->count_blocked_hashes("phash"), 1);
  EXPECT_EQ(store->count_blocked_hashes("md5"), 0);
}

TEST_F(StoreContentFilter, FailedImportLeavesNothing) {
  // A trigger makes the third entry fail inside the transaction.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON blocked_hashes WHEN NEW.hash = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Two good entries come before the refused one, so an empty table shows a rollback.
  const std::vector<BlocklistEntry> list = {{"a", "sha256", ""}, {"b", "sha256", ""}, {"bad", "sha256", ""}};
  auto r = store->import_blocklist(list);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("refused"), std::string::npos);
  EXPECT_EQ(count("blocked_hashes"), 0);
  // The trigger still stands but lets "a" through; success shows that no transaction was left
  // open.
  EXPECT_EQ(ok(store->import_blocklist(std::vector<BlocklistEntry>{{"a", "sha256", ""}})), 1u);
}

TEST_F(StoreContentFilter, HashLookupIsExactAndReportsFailures) {
  ok(store->import_blocklist(std::vector<BlocklistEntry>{{"abcd", "sha256", ""}, {"ef01", "phash", ""}}));
  EXPECT_TRUE(ok(store->is_hash_blocked("abcd")));
  EXPECT_FALSE(ok(store->is_hash_blocked("ABCD")));
  // "ef01" is listed, but as a phash, and this lookup matches sha256 rows.
  EXPECT_FALSE(ok(store->is_hash_blocked("ef01")));
  // A broken table is an error for the caller, never "not blocked".
  exec("ALTER TABLE blocked_hashes RENAME TO blocked_hashes_gone");
  EXPECT_FALSE(store->is_hash_blocked("abcd"));
  // A plain count cannot carry an error, so a missing table reads as 0.
  EXPECT_EQ(store->count_blocked_hashes("sha256"), 0);
}

TEST_F(StoreContentFilter, EventsGetFreshIdsAndTheStoreTime) {
  ok(store->log_blocked_event("cid", "abcd", "sha256", "cat", "scan_existing"));
  ok(store->log_blocked_event("cid", "abcd", "sha256", "cat", "scan_existing"));
  EXPECT_EQ(store->count_blocked_events(), 2);
  EXPECT_EQ(count("blocked_events WHERE blocked_at = 1700000000 AND source_context = 'scan_existing'"), 2);
  EXPECT_EQ(count("blocked_events WHERE id = 2"), 1);
}

}  // namespace
}  // namespace qb::core::store_content_filter_test
