// The eviction pass over a real fragment tree and store, checked from outside with the
// sqlite3 program: the shard pass, the capacity pass with its tolerance and target, and
// what a failed deletion leaves.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/src/vessa/eviction.h"
#include "core/tests/vessa_fixture.h"

namespace qb::core::vessa::eviction_test {
namespace {

using namespace vessa_fixture;
using fixture::kNow;

// Each test plants rows and files through the fixture, sets the shared configuration and runs one
// eviction pass to its end, then compares the table and the fragment tree with the report the pass
// returns. The last test spawns the loop instead and moves it on with the manual clock. The
// capacity is configured in units of 2^30 bytes, which this constant stands for when a test plants
// row sizes around a limit.
constexpr std::int64_t kGiB = 1ll << 30;

struct EvictionTest : VessaTaskTest {
  // The config is handed over as a shared pointer, so a configure() call between two passes is
  // seen by the next one.
  EvictionInputs inputs() {
    EvictionInputs in;
    in.executor = io.get_executor();
    in.blocking = &pool;
    in.store = store;
    in.data_dir = data_dir();
    in.config = config;
    in.clock = &clock;
    return in;
  }
  // The CIDs left in the table, in CID order, as the sqlite3 program reads them.
  std::string rows_by_sqlite3() {
    // Standard error is joined to the output, so an error message from the command makes the
    // comparison fail instead of looking like an empty table.
    const std::string cmd = "sqlite3 '" + (dir() / "quillbeam.db").string() +
                            "' 'SELECT cid FROM vessa_fragments ORDER BY cid' 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
    return out;
  }
  // Sorted byte by byte and ended with a newline each, which is how the query above prints its
  // rows; an empty list gives an empty string, matching a table without rows.
  static std::string lines(std::vector<std::string> cids) {
    std::sort(cids.begin(), cids.end());
    std::string out;
    for (const auto& c : cids) out += c + "\n";
    return out;
  }
};

TEST_F(EvictionTest, TheShardPassDropsExactlyWhatTheActivePrefixesDoNotCover) {
  const std::string a1 = cid_with_prefix("a1"), a2 = cid_with_prefix("a2"), b1 = cid_with_prefix("b1");
  struct Case {
    std::string name;
    std::uint8_t bits;
    std::vector<std::string> prefixes;
    std::vector<std::string> kept;
  };
  // A width of 4 compares one hex digit and 8 compares two. So "A" at width 4 keeps a1 and a2 and
  // drops b1, while "a2" and "b1" at width 8 drop a1 alone.
  const std::vector<Case> cases = {
      {"width 0 keeps all", 0, {"b"}, {a1, a2, b1}},
      {"width 4 without prefixes drops all", 4, {}, {}},
      {"upper-case prefix", 4, {"A"}, {a1, a2}},
      {"one-digit prefix at width 8 covers nothing", 8, {"a"}, {}},
      {"width 8", 8, {"a2", "b1"}, {a2, b1}},
      {"width 2 keeps all", 2, {"ff"}, {a1, a2, b1}},
  };
  for (const auto& c : cases) {
    // Only the rows are cleared here; plant() writes the rows and both files again, so a case
    // starts from the same state whatever the one before it removed.
    exec("DELETE FROM vessa_fragments");
    for (const auto& cid : {a1, a2, b1}) plant(cid, 100);
    configure(true, c.bits, c.prefixes);
    auto report = run(vessa_eviction_pass(inputs()));
    EXPECT_EQ(rows_by_sqlite3(), lines(c.kept)) << c.name;
    for (const auto& cid : {a1, a2, b1}) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), cid) != c.kept.end();
      EXPECT_EQ(file_exists(cid), kept) << c.name;
      // The side file with the MIME type has to go and stay together with its fragment.
      EXPECT_EQ(fs::exists(root() / cid.substr(0, 2) / (cid + ".mime")), kept) << c.name;
    }
    // With "A" at width 4, two of three are kept, so the report must name one.
    EXPECT_EQ(report.out_of_shard.size(), 3 - c.kept.size()) << c.name;
  }
}

TEST_F(EvictionTest, TheCapacityPassStartsPastFivePercentAndStopsAtTheCapacity) {
  // capacity 1: 2^30 bytes, tolerance 2^30 / 20 with the remainder dropped.
  const std::int64_t tolerance = kGiB / 20;
  const std::string oldest = cid_with_prefix("01"), older = cid_with_prefix("02"),
                    recent = cid_with_prefix("03");
  // The three rows add up to 2^29 + 2^29 + 53,687,091 = 1,127,428,915 bytes, exactly capacity plus
  // tolerance, which must not yet start a removal.
  plant(oldest, kGiB / 2, kNow - 300);
  plant(older, kGiB / 2, kNow - 200);
  plant(recent, tolerance, kNow - 100);
  configure(true, 0, {}, 1);
  EXPECT_TRUE(run(vessa_eviction_pass(inputs())).least_recently_served.empty()) << "exactly cap + tolerance";
  EXPECT_EQ(count("vessa_fragments"), 3);

  // One byte more passes the limit. Dropping the oldest leaves 590,558,004 bytes, already under
  // the capacity of 1,073,741,824, so the pass stops after one removal.
  exec("UPDATE vessa_fragments SET size = size + 1 WHERE cid = '" + recent + "'");
  auto report = run(vessa_eviction_pass(inputs()));
  EXPECT_EQ(report.least_recently_served, std::vector<std::string>{oldest});
  EXPECT_EQ(rows_by_sqlite3(), lines({older, recent}));
  EXPECT_FALSE(file_exists(oldest));
  EXPECT_TRUE(file_exists(older));

  // Unlimited capacity, or the role off, removes nothing however much is stored.
  plant(oldest, 100 * kGiB);
  // The row claims 100 GiB although the planted file holds one byte: the sizes in the table are
  // what the pass adds up.
  configure(true, 0, {}, 0);
  EXPECT_TRUE(run(vessa_eviction_pass(inputs())).least_recently_served.empty());
  // Width 8 without prefixes covers nothing and the capacity is far exceeded, so both passes would
  // have work if the role were on.
  configure(false, 8, {}, 1);
  auto off = run(vessa_eviction_pass(inputs()));
  EXPECT_TRUE(off.out_of_shard.empty() && off.least_recently_served.empty());
  EXPECT_EQ(count("vessa_fragments"), 3);
}

TEST_F(EvictionTest, AFailedRowDeletionKeepsRowsAndFiles) {
  const std::string a = cid_with_prefix("a1"), b = cid_with_prefix("b1");
  plant(a, 2 * kGiB, kNow - 10);
  plant(b, 2 * kGiB, kNow - 5);
  // The trigger aborts each row deletion in this table, so neither pass can remove a row.
  exec("CREATE TRIGGER keep BEFORE DELETE ON vessa_fragments BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // Both passes have a reason to delete: b1 lies outside prefix "a", and 4 GiB are stored against
  // a capacity of 1.
  configure(true, 4, {"a"}, 1);
  auto report = run(vessa_eviction_pass(inputs()));
  EXPECT_TRUE(report.out_of_shard.empty());
  EXPECT_TRUE(report.least_recently_served.empty());
  EXPECT_EQ(rows_by_sqlite3(), lines({a, b}));
  // A file may go only once its row is gone; otherwise a kept row would name content that no
  // longer exists.
  EXPECT_TRUE(file_exists(a) && file_exists(b));
}

TEST_F(EvictionTest, TheLoopPausesAMinuteBeforeEachPass) {
  plant(cid_with_prefix("b1"), 1);
  configure(true, 4, {"a"});
  spawn_vessa_eviction(inputs());
  // The loop must be asleep before the clock moves, or its minute would be counted from a later
  // start.
  ASSERT_TRUE(run_until([&] { return clock.sleepers() == 1; }));
  clock.advance(59s);
  // Polling gives a pass that came too early the chance to run and be noticed.
  for (int i = 0; i < 20; ++i) io.poll();
  EXPECT_EQ(count("vessa_fragments"), 1);
  clock.advance(1s);
  // A sleeper after the deletion shows that the loop went back to its pause instead of ending.
  ASSERT_TRUE(run_until([&] { return count("vessa_fragments") == 0 && clock.sleepers() == 1; }));
}

}  // namespace
}  // namespace qb::core::vessa::eviction_test
