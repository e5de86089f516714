/*
 * Pins down the group score and the posting tier derived from it. The first tests call
 * group_score_formula and posting_tier with explicit numbers; the rest fill a store with
 * reputation rows, messages, likes and reports, and let compute_group_score gather the inputs
 * itself. Those store tests also cover what the bare formula lacks: reciprocal likes, recovery
 * after old reports, and tables that cannot be read. Likes and reports name a message, so a test
 * posts that message first to tie them to its sender.
 */
#include "core/src/moderation/group_score.h"

#include <cmath>
#include <limits>

#include "core/tests/store_fixture.h"

namespace qb::core::group_score_test {
namespace {

using namespace fixture;
using moderation::compute_group_score;
using moderation::group_score_formula;
using moderation::posting_tier;

constexpr std::int64_t kDay = 86400;

// ---- The formula on explicit inputs.

struct FormulaCase {
  // Cases fill these fields by position, in the argument order of group_score_formula.
  const char* what;
  double days;
  std::int64_t media_sent, media_reported;
  double likes, reports;
  std::int64_t validated, unfounded;
  double expected;
};

// The expected values follow from five terms: age 0.15 * log2(1 + days) / 10, up to 0.15; likes /
// 40, up to 0.25; media 0.2 * the unreported share; reports 0.2 * (1 - reports / 5), not below 0;
// and validation 0.1 * validated / (validated + unfounded). Without media, both the media and
// reports terms are 0, so an empty history earns nothing. For 4 media, one reported, and reports
// 2.5: 0.15 + 0.1 = 0.25.
TEST(GroupScoreFormula, EachTermAndTheClamps) {
  // Sums or differences of these limits overflow 64-bit integers, yet kMax validated and kMax
  // unfounded must still give half of 0.1.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const FormulaCase cases[] = {
      {"nothing at all", 0, 0, 0, 0, 0, 0, 0, 0.0},
      {"age 1 day", 1, 0, 0, 0, 0, 0, 0, 0.015},
      {"age 3 days", 3, 0, 0, 0, 0, 0, 0, 0.03},
      {"age 15 days", 15, 0, 0, 0, 0, 0, 0, 0.06},
      {"age 1023 days", 1023, 0, 0, 0, 0, 0, 0, 0.15},
      {"age beyond 1023 days", 50000, 0, 0, 0, 0, 0, 0, 0.15},
      {"age between -1 and 0", -0.5, 0, 0, 0, 0, 0, 0, 0.0},
      {"age below -1 day", -5, 0, 0, 0, 0, 0, 0, 0.0},
      {"age not a number", nan, 0, 0, 0, 0, 0, 0, 0.0},
      {"likes 4", 0, 0, 0, 4, 0, 0, 0, 0.1},
      {"likes 6", 0, 0, 0, 6, 0, 0, 0, 0.15},
      {"likes 10", 0, 0, 0, 10, 0, 0, 0, 0.25},
      {"likes beyond 10", 0, 0, 0, 37, 0, 0, 0, 0.25},
      {"negative likes", 0, 0, 0, -3, 0, 0, 0, 0.0},
      {"one clean medium, no reports", 0, 1, 0, 0, 0, 0, 0, 0.4},
      {"one medium, reports 5", 0, 1, 0, 0, 5, 0, 0, 0.2},
      {"one medium, reports beyond 5", 0, 1, 0, 0, 12, 0, 0, 0.2},
      {"four media, one reported, reports 2.5", 0, 4, 1, 0, 2.5, 0, 0, 0.25},
      {"more reported than sent", 0, 2, 5, 0, 0, 0, 0, 0.2},
      {"negative reported count", 0, 2, -3, 0, 0, 0, 0, 0.4},
      {"negative reports", 0, 1, 0, 0, -4, 0, 0, 0.4},
      {"no media: neither media nor reports term", 0, 0, 3, 0, 4, 0, 0, 0.0},
      {"negative media count counts as none", 0, -2, 0, 0, 0, 0, 0, 0.0},
      {"extreme counts", 0, kMax, kMin, 0, 0, 0, 0, 0.4},
      {"validated 3 of 4", 0, 0, 0, 0, 0, 3, 1, 0.075},
      {"all unfounded", 0, 0, 0, 0, 0, 0, 4, 0.0},
      {"extreme validation counts", 0, 0, 0, 0, 0, kMax, kMax, 0.05},
      {"every term at its maximum", 1023, 1, 0, 10, 0, 1, 0, 0.9},
      {"clamped at 1", 1023, 1, 0, 10, 0, 5, -4, 1.0},
      {"clamped at 0", 0, 0, 0, 0, 0, -5, 6, 0.0},
  };
  for (const auto& c : cases) {
    const double got = group_score_formula(c.days, c.media_sent, c.media_reported, c.likes, c.reports,
                                           c.validated, c.unfounded);
    EXPECT_FALSE(std::isnan(got)) << c.what;
    EXPECT_NEAR(got, c.expected, 1e-12) << c.what;
  }
}

TEST(GroupScoreFormula, TermsAddInOrder) {
  // 15 days (0.06) + 4 media one reported (0.15) + likes 4 (0.1) + reports 2.5 (0.1) + 1 of 2 (0.05).
  EXPECT_NEAR(group_score_formula(15, 4, 1, 4, 2.5, 1, 1), 0.46, 1e-12);
}

// nextafter yields the closest double below a bound, so the cases sit directly on either side of
// 0.15 and 0.3. NaN must land in the lowest tier.
TEST(PostingTier, BoundsBelongToTheHigherTier) {
  struct Case {
    double score;
    std::string_view rate_limit;
    bool media;
  };
  const Case cases[] = {
      {0.0, "blocked", false},
      {std::nextafter(0.15, 0.0), "blocked", false},
      {0.15, "limited", true},
      {std::nextafter(0.3, 0.0), "limited", true},
      {0.3, "normal", true},
      {0.9, "normal", true},
      {std::numeric_limits<double>::quiet_NaN(), "blocked", false},
  };
  for (const auto& c : cases) {
    const auto tier = posting_tier(c.score);
    EXPECT_EQ(tier.rate_limit, c.rate_limit) << c.score;
    EXPECT_EQ(tier.can_post_media, c.media) << c.score;
  }
}

// ---- The score from the store.

// An identity-multihash peer id (36-byte key) that differs in its last byte.
Bytes peer_bytes(std::uint8_t tag) {
  Bytes b = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  b.resize(38, 0x22);
  b.back() = tag;
  return b;
}

// Store-backed fixture. Reputation rows and voters use the base58 form of a peer id while messages
// carry the raw bytes, hence both spellings here. The byte members must stay declared before the
// strings, which are initialized from them. next_id is shared by likes and reports so that their
// ids don't repeat within a test.
struct GroupScore : StoreTest {
  const Bytes p = peer_bytes(1), q = peer_bytes(2), w = peer_bytes(3);
  const std::string P = base58_encode(p), Q = base58_encode(q), W = base58_encode(w);
  int next_id = 0;

  double score_of(const Bytes& who, std::int64_t now = kNow) {
    return compute_group_score(*store, "g", base58_encode(who), hex_encode(who), now);
  }
  void post(const std::string& id, const Bytes& who) {
    auto m = msg("g", id, 1);
    m.sender_peer_id = who;
    ok(store->upsert_message(m));
  }
  void like(const std::string& message, const std::string& voter, double weight) {
    ok(store->add_like("l" + std::to_string(++next_id), message, "g", voter, weight, 1, {}));
  }
  void report(const std::string& message, double weight, std::int64_t at) {
    const std::string n = std::to_string(++next_id);
    ok(store->add_report("r" + n, message, "g", "reporter" + n, weight, "", at, {}));
  }
  // A reputation row with the counters no operation writes.
  void row(const std::string& peer, std::int64_t first_seen, std::int64_t media_sent = 0,
           std::int64_t media_reported = 0, std::int64_t validated = 0, std::int64_t unfounded = 0) {
    // The stored score of 0.5 must not leak into results: a row first seen now with zero counters
    // still scores 0. REPLACE lets loops rewrite the same peer's row.
    exec(fmt::format(
        "INSERT OR REPLACE INTO reputation (group_id, peer_id, score, media_sent, media_reported, "
        "reports_validated, reports_unfounded, first_seen, last_active) VALUES ('g', '{}', 0.5, {}, {}, {}, "
        "{}, "
        "{}, 0)",
        peer, media_sent, media_reported, validated, unfounded, first_seen));
  }
};

TEST_F(GroupScore, UnknownPeerScoresNothingAndIsBlocked) {
  const double s = score_of(p);
  EXPECT_EQ(s, 0.0);
  EXPECT_EQ(posting_tier(s).rate_limit, "blocked");
  EXPECT_FALSE(posting_tier(s).can_post_media);
}

TEST_F(GroupScore, AgeComesFromFirstSeen) {
  struct Case {
    const char* what;
    std::int64_t first_seen;
    double expected;
  };
  // A first_seen of 0 or below counts as unknown, not as a very old peer, and a future one gives
  // no age. The row has no media, so age is the only term that can contribute.
  const Case cases[] = {
      {"three days", kNow - 3 * kDay, 0.03},
      {"1023 days", kNow - 1023 * kDay, 0.15},
      {"a fraction of a day counts", kNow - kDay / 2, 0.15 * std::log2(1.5) / 10},
      {"first seen now", kNow, 0.0},
      {"first seen in the future", kNow + 400 * kDay, 0.0},
      {"first seen 0", 0, 0.0},
      {"first seen negative", -5 * kDay, 0.0},
      {"first seen at the oldest time", std::numeric_limits<std::int64_t>::min(), 0.0},
      {"first seen at the latest time", std::numeric_limits<std::int64_t>::max(), 0.0},
  };
  for (const auto& c : cases) {
    row(P, c.first_seen);
    const double s = score_of(p);
    EXPECT_FALSE(std::isnan(s)) << c.what;
    EXPECT_NEAR(s, c.expected, 1e-12) << c.what;
  }
  // First seen 1: the age is all the time since then.
  row(P, 1);
  EXPECT_NEAR(score_of(p), 0.15, 1e-12);
}

TEST_F(GroupScore, CountersOfTheRowFeedTheirTerms) {
  // First seen now keeps age at 0, and a report dated now leaves no time for recovery, so the sum
  // shows the counters and the report weight alone.
  row(P, kNow, 4, 1, 3, 1);
  post("pm", p);
  report("pm", 2.5, kNow);
  // media 0.15 + reports 0.1 + validation 0.075.
  EXPECT_NEAR(score_of(p), 0.325, 1e-12);
  // Another group's row and reports do not count.
  EXPECT_EQ(compute_group_score(*store, "other", P, hex_encode(p), kNow), 0.0);
}

TEST_F(GroupScore, LikesLeaveOutReciprocalOnes) {
  post("pm", p);
  post("qm", q);
  like("pm", Q, 4.0);
  EXPECT_NEAR(score_of(p), 0.1, 1e-12);  // only Q liked P: it counts for P
  like("qm", P, 4.0);
  EXPECT_EQ(score_of(p), 0.0);  // now each likes the other: neither counts
  EXPECT_EQ(score_of(q), 0.0);
  // W has no message liked by P, so this like counts: 2 / 40 = 0.05.
  like("pm", W, 2.0);
  like("pm", P, 5.0);  // P's own like never counts
  EXPECT_NEAR(score_of(p), 0.05, 1e-12);
  // The peer hex may come in either letter case.
  std::string upper = hex_encode(p);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_NEAR(compute_group_score(*store, "g", P, upper, kNow), 0.05, 1e-12);
}

TEST_F(GroupScore, LowScoresRecoverOnceReportsStop) {
  struct Case {
    const char* what;
    std::int64_t media_sent;  // 1 with reports 5 scores 0.2; 0 scores 0.0
    std::int64_t report_age;
    double expected;
  };
  // Recovery adds 0.01 per day, counted by the second, once the latest report is over 7 days old,
  // and stops at 0.5. At 8 days one day counts: 0.2 + 0.01 = 0.21; at 57 days, fifty do: 0.0 +
  // 0.5.
  const Case cases[] = {
      {"0.2, latest report 8 days old", 1, 8 * kDay, 0.21},
      {"0.2, latest report 7 days old", 1, 7 * kDay, 0.2},
      {"0.2, exactly the grace period", 1, 604800, 0.2},
      {"0.2, one second past the grace period", 1, 604801, 0.2 + 0.01 / 86400.0},
      {"0.0, latest report 57 days old", 0, 57 * kDay, 0.5},
      {"0.0, latest report a year old: never above 0.5", 0, 365 * kDay, 0.5},
      {"0.2, a report dated in the future", 1, -30 * kDay, 0.2},
  };
  post("pm", p);
  for (const auto& c : cases) {
    exec("DELETE FROM reports");
    row(P, kNow, c.media_sent);
    // The latest report decides, not the first.
    report("pm", 3.0, kNow - c.report_age - 100 * kDay);
    // The weights 3.0 + 2.0 reach 5, which empties the reports term and leaves 0.2 from media. Had
    // the older report set the clock, the extra 100 days would show in the result.
    report("pm", 2.0, kNow - c.report_age);
    EXPECT_NEAR(score_of(p), c.expected, 1e-12) << c.what;
  }
  // Absurd report times neither overflow nor escape the ceiling (0.2 before recovery).
  row(P, kNow, 1);
  exec("DELETE FROM reports");
  report("pm", 5.0, std::numeric_limits<std::int64_t>::min());
  EXPECT_NEAR(score_of(p), 0.5, 1e-12);
  exec("DELETE FROM reports");
  report("pm", 5.0, std::numeric_limits<std::int64_t>::max());
  EXPECT_NEAR(score_of(p), 0.2, 1e-12);
}

TEST_F(GroupScore, RecoveryLeavesHighScoresAndUnreportedPeersAlone) {
  post("pm", p);
  // Below 0.5 but never reported: no recovery.
  row(P, kNow - 3 * kDay);
  EXPECT_NEAR(score_of(p), 0.03, 1e-12);
  // 0.65 with an old report of weight 0: recovery neither lifts it nor pulls it down to 0.5.
  row(P, kNow, 1);
  // Likes 0.25 + media 0.2 + reports 0.2 make 0.65. The report's age would allow 2.93 of recovery,
  // so the 0.5 ceiling must limit only the lift and not the score itself.
  like("pm", W, 10.0);
  report("pm", 0.0, kNow - 300 * kDay);
  EXPECT_NEAR(score_of(p), 0.65, 1e-12);
}

TEST_F(GroupScore, FailedReadsFallBack) {
  row(P, kNow - 3 * kDay, 1);
  post("pm", p);
  like("pm", W, 10.0);
  report("pm", 5.0, kNow - 8 * kDay);
  // age 0.03 + media 0.2 + likes 0.25 + reports 0, and 0.48 recovers by 0.01.
  EXPECT_NEAR(score_of(p), 0.49, 1e-12);
  // Reports unreadable: their term is whole.
  exec("ALTER TABLE reports RENAME TO reports_gone");
  // 0.03 + 0.2 + 0.25 + 0.2. Renaming a table makes its reads fail while the store stays open, and
  // the renames add up from here on.
  EXPECT_NEAR(score_of(p), 0.68, 1e-12);
  // Likes unreadable: no likes; below 0.5 again, and the unreadable reports give no recovery.
  exec("ALTER TABLE likes RENAME TO likes_gone");
  EXPECT_NEAR(score_of(p), 0.43, 1e-12);
  // The row unreadable: no age and no counters.
  exec("ALTER TABLE reputation RENAME TO reputation_gone");
  // The reports term goes too, although its table is unreadable as before, because no media count
  // is left.
  EXPECT_EQ(score_of(p), 0.0);
}

TEST_F(GroupScore, TheStoreScorerScoresAtItsClocksTime) {
  row(P, kNow - 3 * kDay);
  const moderation::StoreGroupScorer scorer(clock);
  const moderation::GroupScorer& as_interface = scorer;
  EXPECT_NEAR(as_interface.compute_group_score(*store, "g", P, hex_encode(p)), 0.03, 1e-12);
  // The same scorer must see the new time: 3 + 12 = 15 days, and log2(16) = 4 gives 0.06.
  clock.advance(std::chrono::seconds(12 * kDay));
  EXPECT_NEAR(as_interface.compute_group_score(*store, "g", P, hex_encode(p)), 0.06, 1e-12);
}

}  // namespace
}  // namespace qb::core::group_score_test
