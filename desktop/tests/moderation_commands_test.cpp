/*
 * Drives the like, report and moderation view commands and checks what each answers, stores,
 * publishes and logs. Most tests send JSON arguments through call(), while rows of other members
 * are planted straight into the store. The store, the recorded publications in `sent` and the log
 * belong to the fixture and keep growing during a test, so tests note a size or count before
 * acting and compare with it afterwards. The race test bypasses call() and spawns the command
 * coroutines on a thread pool.
 */
#include "desktop/src/commands/reputation/moderation_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "core/src/identity/identity.h"
#include "core/src/moderation/signed_records.h"
#include "core/src/wire/gossip.h"
#include "desktop/tests/command_fixture.h"

namespace qb::desktop::moderation_commands_test {
namespace {

using core::fixture::kNow;
using core::fixture::log_count_since;
using core::fixture::log_text;
using core::fixture::ok;
using nlohmann::ordered_json;
using testing::Answer;
using testing::json_string;

// The third block must start with 4 and the fourth with 8, 9, a or b, in lower-case hex only.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// The refusal texts are compared whole, so a new wording in the commands has to be repeated here.
constexpr const char* kAlreadyLiked = "Ya diste like a este mensaje";
constexpr const char* kLikeAfterReport = "No puedes dar like a un mensaje que reportaste";
constexpr const char* kAlreadyReported = "Ya reportaste este mensaje";
constexpr const char* kReportAfterLike = "No puedes reportar un mensaje al que diste like";

// A peer id text of another member, for rows planted as if they had arrived from it.
std::string other_peer(std::uint8_t fill) {
  // The seed is the fill byte repeated 32 times. Equal fills give the same member on every run and
  // different fills give different members, so other_peer(1) and other_peer(2) can both like one
  // message.
  Bytes seed(32, fill);
  return p2p::Keypair::from_seed(seed).value().peer_id().to_base58();
}

struct ModerationCommandsTest : testing::CommandTest {
  std::size_t log_mark = 0;

  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(core::fixture::log_file());
    // Taken last, so that lines logged during the base set-up do not count in logged().
    log_mark = log_text().size();
  }

  // Counts from the mark made in SetUp, not from the latest act. A test that acts twice needs a
  // needle that tells the two lines apart.
  int logged(std::string_view needle) { return log_count_since(log_mark, needle); }

  static std::string like_args(std::string_view message, std::string_view group) {
    return "{\"messageId\":" + json_string(message) + ",\"groupId\":" + json_string(group) + "}";
  }
  static std::string report_args(std::string_view message, std::string_view group, std::string_view reason) {
    return "{\"messageId\":" + json_string(message) + ",\"groupId\":" + json_string(group) +
           ",\"reason\":" + json_string(reason) + "}";
  }
  // The ids are written in the order given and with their duplicates, which the test for distinct
  // ids relies on.
  static std::string view_args(const std::vector<std::string>& ids, std::string_view group) {
    std::string list;
    JsonWriter(list).value(ids);
    return "{\"messageIds\":" + list + ",\"groupId\":" + json_string(group) + "}";
  }

  Answer like(std::string_view message, std::string_view group) {
    return call("like_message", like_args(message, group));
  }
  Answer report(std::string_view message, std::string_view group, std::string_view reason = "spam") {
    return call("report_message", report_args(message, group, reason));
  }
  ordered_json view(const std::vector<std::string>& ids, std::string_view group) {
    const Answer a = call("get_messages_moderation", view_args(ids, group));
    EXPECT_TRUE(a.ok) << a.text;
    // A refused call has already failed the test above. Its error text is not parsed, since text
    // that is not JSON would throw; the caller gets a null value instead.
    return a.ok ? ordered_json::parse(a.text) : ordered_json();
  }

  // A message of another member in the group.
  void put_message(const std::string& group, const std::string& id, const std::string& text) {
    auto m = core::fixture::msg(group, id, kNow - 100);
    m.sender_peer_id = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
    m.text = text;
    ok(store->upsert_message(m));
  }

  // This node's reputation row in the group with the counters given (the rest at 0).
  void own_row(const std::string& group, std::int64_t media_sent) {
    // The row has to exist first: an UPDATE that matches no row is no error in SQL, and the score
    // would silently stay that of a fresh member.
    ok(store->ensure_reputation_row(group, self.to_base58()));
    exec(fmt::format("UPDATE reputation SET media_sent = {} WHERE group_id = '{}' AND peer_id = '{}'",
                     media_sent, group, self.to_base58()));
  }

  // The argument is a table name, followed by a WHERE clause when only some rows count.
  std::int64_t rows(const std::string& table_and_filter) { return count(table_and_filter); }
  std::int64_t moderation_rows() { return rows("likes") + rows("reports") + rows("tombstones"); }

  // The listing covers the whole group, so the voter is matched too; otherwise a like planted for
  // another member could be returned. The stored id is compared with to_bytes of the base58 text,
  // whereas published records are compared with self.to_bytes().
  std::optional<core::ContentLike> stored_like(const std::string& group, const std::string& message) {
    for (auto& l : ok(store->list_group_likes(group)))
      if (l.message_id == message && l.voter_peer_id == to_bytes(self.to_base58())) return l;
    return std::nullopt;
  }
  std::optional<core::ContentReport> stored_report(const std::string& group, const std::string& message) {
    for (auto& r : ok(store->list_group_reports(group)))
      if (r.message_id == message && r.reporter_peer_id == to_bytes(self.to_base58())) return r;
    return std::nullopt;
  }

  // The one publication since `before`, decoded: its envelope and the payload record.
  template <class R>
  std::optional<std::pair<core::GossipEnvelope, R>> published_since(std::size_t before) {
    // `before` is the size of `sent` noted ahead of the act, so earlier publications are left out.
    // The caller has to take a new mark for each act, because exactly one publication is accepted
    // here.
    const auto pubs = std::vector<testing::Recorded>(sent.begin() + static_cast<long>(before), sent.end());
    EXPECT_EQ(pubs.size(), 1u);
    // The ASSERT macros only work in functions returning void. Each check is therefore an EXPECT
    // with an early nullopt, and callers stop on that with ASSERT_TRUE before they read the pair.
    if (pubs.size() != 1) return std::nullopt;
    EXPECT_EQ(pubs[0].kind, "publish");
    auto envelope = core::decode_record<core::GossipEnvelope>(pubs[0].data);
    EXPECT_TRUE(envelope);
    if (!envelope) return std::nullopt;
    // The payload is a record of its own inside the envelope, so R has to be the type the act
    // publishes: ContentLike for a like, ContentReport for a report.
    auto record = core::decode_record<R>(envelope->payload);
    EXPECT_TRUE(record);
    if (!record) return std::nullopt;
    return std::pair{*envelope, *record};
  }
};

// ---- Refusals: each in its place of the order, each leaving nothing behind.

TEST_F(ModerationCommandsTest, RefusalsComeInOrderAndLeaveNothingStoredOrSent) {
  put_message("g1", "m1", "hola");
  put_message("g1", "m2", "hola");
  // A message with both acts of this node already stored: each command's first check answers.
  ok(store->add_like("l-both", "both", "g1", self.to_base58(), 0.0, kNow, {}));
  ok(store->add_report("r-both", "both", "g1", self.to_base58(), 0.0, "", kNow, {}));

  ASSERT_TRUE(like("m1", "g1").ok);
  ASSERT_TRUE(report("m2", "g1").ok);
  // Counted after the two accepted acts, so the comparisons below speak of the refused ones alone.
  const auto likes = rows("likes");
  const auto reports = rows("reports");
  const auto published = sent.size();

  struct Case {
    const char* command;
    std::string args;
    const char* refusal;
  };
  // The last two rows fix the order of the checks. With both acts stored, a like answers that it
  // was already given, not that a report blocks it, and a report answers that it was already made,
  // not that a like blocks it.
  const Case cases[] = {
      {"like_message", like_args("m1", "g1"), kAlreadyLiked},
      {"like_message", like_args("m2", "g1"), kLikeAfterReport},
      {"report_message", report_args("m2", "g1", "otra vez"), kAlreadyReported},
      {"report_message", report_args("m1", "g1", ""), kReportAfterLike},
      {"like_message", like_args("both", "g1"), kAlreadyLiked},
      {"report_message", report_args("both", "g1", "x"), kAlreadyReported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const Answer a = call(c.command, c.args);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.refusal);
  }
  EXPECT_EQ(rows("likes"), likes);
  EXPECT_EQ(rows("reports"), reports);
  EXPECT_EQ(rows("tombstones"), 0);
  EXPECT_EQ(sent.size(), published);
  // The accepted report on m2 set the counter to 1. The planted report did not raise it, and a
  // refused report that did would make it 2 and leave this filter without a row.
  EXPECT_EQ(rows(fmt::format("reputation WHERE peer_id = '{}' AND reports_made = 1", self.to_base58())), 1);

  // The acts are per group: the same ids elsewhere are free.
  EXPECT_TRUE(report("m1", "g2").ok);
  EXPECT_TRUE(like("m2", "g2").ok);
}

TEST_F(ModerationCommandsTest, AnUnusableKeyRefusesBeforeAnythingIsStored) {
  struct Case {
    const char* what;
    std::shared_ptr<const Bytes> key;
  };
  const Case cases[] = {
      {"no key", nullptr},
      {"not a key record", std::make_shared<const Bytes>(Bytes{0x08, 0x01, 0x12, 0x03, 1, 2, 3})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    state->identity_key_bytes = c.key;
    // The two acts name different messages, so neither could be turned away because of the other
    // and the key is the only reason left to refuse.
    for (const Answer& a : {like("m1", "g1"), report("m2", "g1")}) {
      EXPECT_FALSE(a.ok);
      EXPECT_TRUE(a.text.starts_with("Keypair error: ")) << a.text;
    }
  }
  EXPECT_EQ(moderation_rows(), 0);
  EXPECT_TRUE(sent.empty());
}

// What the racing acts answered, from whichever thread each ran on.
struct RaceOutcome {
  // Guards `answers` while the pool runs. After the join the test reads them without it.
  std::mutex mu;
  std::vector<CommandAnswer> answers;
};

// Both pointers lead into the test's own frame and must outlive the coroutine, which the join
// below ensures. Likes use g1 and reports g2 because both rounds share one message id: in the same
// group the reports would be refused on account of the stored like.
Task<void> act_once(const CommandContext* ctx, RaceOutcome* out, bool liking) {
  std::string message = "race";
  std::string group = liking ? "g1" : "g2";
  std::string reason = "x";
  CommandAnswer a;
  if (liking) {
    a = co_await like_message(*ctx, std::move(message), std::move(group));
  } else {
    a = co_await report_message(*ctx, std::move(message), std::move(group), std::move(reason));
  }
  // Locked only after the co_await. A coroutine may resume on another thread, and a mutex has to
  // be released by the thread that took it.
  std::lock_guard l(out->mu);
  out->answers.push_back(std::move(a));
}

// Acts of one node on one message racing each other on several threads end with one row
// and the duplicate refusal for every other, whichever of the two checks stops it.
TEST_F(ModerationCommandsTest, RacingActsOfOneNodeStoreOnceAndRefuseTheRest) {
  for (const bool liking : {true, false}) {
    SCOPED_TRACE(liking ? "likes" : "reports");
    RaceOutcome outcome;
    const CommandContext ctx{state.get(), host.app};
    {
      asio::thread_pool pool(4);
      for (int i = 0; i < 8; ++i) asio::co_spawn(pool, act_once(&ctx, &outcome, liking), asio::detached);
      // Waits until all eight coroutines have finished. Only then are the answers complete and
      // free to read without the lock.
      pool.join();
    }
    int accepted = 0;
    for (const auto& a : outcome.answers) {
      if (a) {
        ++accepted;
      } else {
        // Which act wins is left open. The other seven must get the duplicate text, even if they
        // passed a first check before the winner's row was there.
        EXPECT_EQ(a.error(), liking ? kAlreadyLiked : kAlreadyReported);
      }
    }
    EXPECT_EQ(outcome.answers.size(), 8u);
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(rows(liking ? "likes" : "reports"), 1);
  }
  poll();
  // One accepted act in each round makes two publications; the fourteen refused acts sent nothing.
  EXPECT_EQ(sent_of("publish").size(), 2u);
}

// ---- Likes

TEST_F(ModerationCommandsTest, ALikeIsStoredSignedAndAnnouncedWithItsOwnTimestamp) {
  put_message("g1", "m1", "hola");
  // Moves the clock away from kNow, so that a time taken when the command runs differs from the
  // message's own time, which is kNow - 100.
  advance(5s);
  const std::int64_t ts = kNow + 5;

  const auto before = sent.size();
  const Answer a = like("m1", "g1");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(ordered_json::parse(a.text), 0.0);  // a fresh row scores nothing yet

  auto row = stored_like("g1", "m1");
  ASSERT_TRUE(row);
  EXPECT_TRUE(std::regex_match(row->id, kUuidV4)) << row->id;
  EXPECT_EQ(row->group_id, "g1");
  EXPECT_EQ(row->voter_score, 0.0);
  EXPECT_EQ(row->timestamp, ts);

  auto pub = published_since<core::ContentLike>(before);
  ASSERT_TRUE(pub);
  EXPECT_EQ(sent.back().key, "qlbm3/group/g1");
  const auto& envelope = pub->first;
  const auto& carried = pub->second;
  EXPECT_EQ(envelope.envelope_type, 11);
  EXPECT_EQ(envelope.timestamp, ts);
  EXPECT_EQ(envelope.sender_peer_id, self.to_bytes());
  // The expected record takes its id and signature from the stored row, so equality also proves
  // that the row and the publication carry the same ones.
  EXPECT_EQ(carried, (core::ContentLike{row->id, "m1", "g1", self.to_bytes(), 0.0, ts, row->signature}));

  // The signature covers exactly kind, message, group, author text and time.
  const std::string signed_text = fmt::format("like:m1:g1:{}:{}", self.to_base58(), ts);
  EXPECT_TRUE(core::verify_peer_signature(self, as_bytes(signed_text), carried.signature));
  EXPECT_TRUE(core::moderation::verify_colon_signed_message(carried.voter_peer_id, carried.signature, "like",
                                                            "m1", "g1", ts));
  // The kind is part of the signed text, so a like's signature does not pass for a report on the
  // same message, group and time.
  EXPECT_FALSE(core::moderation::verify_colon_signed_message(carried.voter_peer_id, carried.signature,
                                                             "report", "m1", "g1", ts));

  // Every like gets its own id; liking does not need the message.
  ASSERT_TRUE(like("not-held", "g1").ok);
  auto second = stored_like("g1", "not-held");
  ASSERT_TRUE(second);
  EXPECT_NE(second->id, row->id);
  // Liking raises no host event; the caller learns the new sum from the answer.
  EXPECT_TRUE(host.events.empty());
}

TEST_F(ModerationCommandsTest, TheAnswerIsTheMessagesWeightedLikeSum) {
  put_message("g1", "m1", "hola");
  ok(store->add_like("l-other", "m1", "g1", other_peer(1), 0.5, kNow, {}));
  ok(store->add_like("l-elsewhere", "m1", "g2", other_peer(2), 0.25, kNow, {}));

  // A score of 0.0 still likes: the like counts, its weight adds nothing.
  const Answer a = like("m1", "g1");
  ASSERT_TRUE(a.ok) << a.text;
  // The planted 0.5 plus the own 0.0 gives 0.5. A sum that ignored the group would also take in
  // the 0.25 from g2 and give 0.75.
  EXPECT_EQ(ordered_json::parse(a.text), 0.5);
  EXPECT_EQ(rows("likes WHERE group_id = 'g1' AND message_id = 'm1'"), 2);
}

// The weight is this node's own score in the group (media_sent 1 and nothing else: 0.4).
TEST_F(ModerationCommandsTest, TheWeightOfALikeIsTheOwnGroupScore) {
  put_message("g1", "m1", "hola");
  // Has to come before the like, because the weight is stored with the like as it stood at that
  // moment.
  own_row("g1", 1);
  const auto before = sent.size();
  const Answer first = like("m1", "g1");
  ASSERT_TRUE(first.ok) << first.text;
  EXPECT_NEAR(ordered_json::parse(first.text).get<double>(), 0.4, 1e-9);
  auto row = stored_like("g1", "m1");
  ASSERT_TRUE(row);
  EXPECT_NEAR(row->voter_score, 0.4, 1e-9);
  auto pub = published_since<core::ContentLike>(before);
  ASSERT_TRUE(pub);
  // Compared exactly, unlike the score above: the published weight must be the very double that
  // was stored, or other members would count a different one.
  EXPECT_EQ(pub->second.voter_score, row->voter_score);

  // Another member's like stored here at 0.5 adds to the sum.
  put_message("g1", "m2", "hola");
  ok(store->add_like("l-other", "m2", "g1", other_peer(1), 0.5, kNow, {}));
  const Answer second = like("m2", "g1");
  ASSERT_TRUE(second.ok) << second.text;
  // The planted 0.5 plus the own 0.4. The earlier like on m1 has not changed the node's own score.
  EXPECT_NEAR(ordered_json::parse(second.text).get<double>(), 0.9, 1e-9);
}

// ---- Reports and tombstones

TEST_F(ModerationCommandsTest, AReportIsStoredSignedAnnouncedAndLogged) {
  put_message("g1", "0123456789", "hola");
  // The own report weighs 0.0, so this 1.25 is the whole sum in the log line below.
  ok(store->add_report("r-other", "0123456789", "g1", other_peer(1), 1.25, "", kNow, {}));
  advance(3s);
  const std::int64_t ts = kNow + 3;

  const auto before = sent.size();
  const Answer a = report("0123456789", "g1", "publicidad: no");
  ASSERT_TRUE(a.ok) << a.text;
  // A report hands back no sum, unlike a like; its success is a JSON null.
  EXPECT_EQ(a.text, "null");

  auto row = stored_report("g1", "0123456789");
  ASSERT_TRUE(row);
  EXPECT_TRUE(std::regex_match(row->id, kUuidV4)) << row->id;
  EXPECT_EQ(row->reporter_score, 0.0);
  EXPECT_EQ(row->reason, "publicidad: no");
  EXPECT_EQ(row->timestamp, ts);
  EXPECT_EQ(rows(fmt::format("reputation WHERE group_id = 'g1' AND peer_id = '{}' AND reports_made = 1",
                             self.to_base58())),
            1);

  auto pub = published_since<core::ContentReport>(before);
  ASSERT_TRUE(pub);
  EXPECT_EQ(sent.back().key, "qlbm3/group/g1");
  EXPECT_EQ(pub->first.envelope_type, 10);
  EXPECT_EQ(pub->first.timestamp, ts);
  EXPECT_EQ(pub->first.sender_peer_id, self.to_bytes());
  EXPECT_EQ(pub->second, (core::ContentReport{row->id, "0123456789", "g1", self.to_bytes(), 0.0,
                                              "publicidad: no", ts, row->signature}));
  // The reason is not part of the signed text, so the colon inside it cannot be mistaken for a
  // separator between fields.
  const std::string signed_text = fmt::format("report:0123456789:g1:{}:{}", self.to_base58(), ts);
  EXPECT_TRUE(core::verify_peer_signature(self, as_bytes(signed_text), pub->second.signature));

  // The line shows eight characters of each id and the sum with two decimals.
  EXPECT_EQ(logged("Reported message 01234567 in group g1 (reason: publicidad: no, weighted_sum: 1.25)"), 1);
  EXPECT_EQ(logged("Reported message 0123456789"), 0);
  EXPECT_TRUE(host.events.empty());

  // An empty reason is a reason like any other.
  const auto before_empty = sent.size();
  // The message is not held here, and the report is accepted all the same.
  ASSERT_TRUE(report("m-empty", "g1", "").ok);
  auto empty = stored_report("g1", "m-empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->reason, "");
  auto empty_pub = published_since<core::ContentReport>(before_empty);
  ASSERT_TRUE(empty_pub);
  EXPECT_EQ(empty_pub->second.reason, "");
  // Only the own report at 0.0 stands against this message, so the sum is 0.00.
  EXPECT_EQ(logged("(reason: , weighted_sum: 0.00)"), 1);
}

// The message's text in the report's group decides the threshold: 1.0 with contact details,
// else (also for a message this node does not hold) 3.0; reaching it exactly is enough.
TEST_F(ModerationCommandsTest, ATombstoneFollowsTheThresholdOfTheMessageInItsGroup) {
  put_message("g1", "spam", "llama al 600 123 456");
  put_message("g1", "plain", "hola");
  put_message("g1", "plain2", "hola");
  put_message("g1", "same-id", "hola");
  put_message("g2", "same-id", "mira https://x.example");  // another group's message, same id
  struct Case {
    const char* message;
    std::vector<double> others;  // reports already stored from other members
    bool tombstoned;
  };
  // The sums are traced by hand: plain2 gets 1.5 + 1.5 = 3.0 and is hidden, while not-held stops
  // at 2.99 and is not. For same-id, 1.0 would be enough if the link in g2's message counted, but
  // g1's text is plain and needs 3.0.
  const Case cases[] = {
      {"spam", {1.0}, true},        {"plain", {1.0}, false},          {"plain2", {1.5, 1.5}, true},
      {"same-id", {1.0}, false},    {"not-held", {1.5, 1.49}, false}, {"not-held-2", {1.5, 1.5}, true},
      {"not-held-3", {1.0}, false},
  };
  // This node's own reports weigh exactly 0 here (no history: a first_seen of 0 has no age),
  // so each sum is that of the planted reports.
  own_row("g1", 0);
  // An exact zero is needed: any small weight of the node's own would lift the sums off 1.0 and
  // 3.0 and break the equality on weighted_report_sum below.
  exec(fmt::format("UPDATE reputation SET first_seen = 0 WHERE peer_id = '{}'", self.to_base58()));
  // Runs on across all cases, so neither a report id nor a reporter is used twice: r1 belongs to
  // the first case, r2 to the second, r3 and r4 to the third.
  std::uint8_t peer = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    double want_sum = 0;
    for (double w : c.others) {
      ok(store->add_report(fmt::format("r{}", peer), c.message, "g1", other_peer(peer), w, "", kNow, {}));
      ++peer;
      want_sum += w;
    }
    // Gives each case its own second, so hidden_at shows that a tombstone bears the time of the
    // report that caused it.
    advance(1s);
    const std::int64_t ts = clock.unix_seconds();
    ASSERT_TRUE(report(c.message, "g1").ok);
    auto own = stored_report("g1", c.message);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->reporter_score, 0.0);
    const auto hidden =
        rows(fmt::format("tombstones WHERE group_id = 'g1' AND message_id = '{}'", c.message));
    EXPECT_EQ(hidden, c.tombstoned ? 1 : 0);
    if (c.tombstoned) {
      // SQL compares the sums for equality, which holds because the weights of the hidden cases,
      // 1.0 and 1.5, and their sums are exact in binary.
      EXPECT_EQ(rows(fmt::format("tombstones WHERE message_id = '{}' AND hidden_at = {} AND "
                                 "weighted_report_sum = {}",
                                 c.message, ts, want_sum)),
                1);
    }
  }
  // The g2 message with the shared id stays visible: a report acts only in its own group.
  EXPECT_EQ(rows("tombstones WHERE group_id = 'g2'"), 0);
}

// With this node's own weight (0.4 here) the contact-details message reaches 1.0.
TEST_F(ModerationCommandsTest, TheOwnWeightCountsTowardsTheTombstone) {
  put_message("g1", "spam", "tel 12 34 56 7");
  own_row("g1", 1);
  // 0.6 alone stays below 1.0. Only with the 0.4 of the own report, counted in the same call, is
  // the threshold reached.
  ok(store->add_report("r-other", "spam", "g1", other_peer(1), 0.6, "", kNow, {}));
  ASSERT_TRUE(report("spam", "g1").ok);
  auto row = stored_report("g1", "spam");
  ASSERT_TRUE(row);
  EXPECT_NEAR(row->reporter_score, 0.4, 1e-9);
  EXPECT_EQ(rows("tombstones WHERE group_id = 'g1' AND message_id = 'spam'"), 1);
  EXPECT_EQ(logged("Reported message spam in group g1 (reason: spam, weighted_sum: 1.00)"), 1);
}

// ---- Without the network task: publishing never waits and the acts stay stored.

TEST_F(ModerationCommandsTest, WithTheNetworkGoneActsAreStoredAndNothingWaits) {
  put_message("g1", "m1", "hola");
  put_message("g1", "m2", "hola");
  drop_network();
  // Started one after the other without advancing the clock in between, so an act that waited for
  // the network would still have no answer at the checks below.
  const auto a = start("like_message", like_args("m1", "g1"));
  const auto b = start("report_message", report_args("m2", "g1", "x"));
  // Both answer without the clock moving.
  ASSERT_EQ(host.answer_count(a), 1u);
  ASSERT_EQ(host.answer_count(b), 1u);
  EXPECT_TRUE(host.answer(a)->ok);
  EXPECT_TRUE(host.answer(b)->ok);
  EXPECT_TRUE(stored_like("g1", "m1"));
  EXPECT_TRUE(stored_report("g1", "m2"));
  EXPECT_TRUE(sent.empty());
  // One line for each act. The cause after the colon names the closed channel, while the text
  // before it also speaks of a full one.
  EXPECT_EQ(logged("[NET] Publish dropped (channel full): channel closed"), 2);
}

// ---- The moderation view

TEST_F(ModerationCommandsTest, TheViewGivesOneEntryPerDistinctIdWithCountsSumsAndOwnActs) {
  put_message("g1", "m1", "hola");
  put_message("g1", "m2", "hola");
  put_message("g2", "m3", "hola");
  ok(store->add_like("l1", "m1", "g1", other_peer(1), 0.5, kNow, {}));
  ok(store->add_like("l2", "m1", "g1", other_peer(2), 0.25, kNow, {}));
  ok(store->add_report("r1", "m2", "g1", other_peer(1), 2.5, "", kNow, {}));
  ok(store->add_like("l3", "m3", "g2", other_peer(1), 0.5, kNow, {}));
  // Planted with a like in g2, so m3 has something to show there. Asked for under g1 it must still
  // come out all zero.
  ok(store->put_tombstone("m3", "g2", 3.0, kNow));
  ASSERT_TRUE(like("m1", "g1").ok);
  ASSERT_TRUE(report("m2", "g1").ok);  // 2.5 stays below 3.0

  const ordered_json v = view({"m1", "m2", "m1", "m3", "unknown"}, "g1");
  ASSERT_TRUE(v.is_object());
  // Five ids are asked for and m1 is among them twice, so four entries remain; the unknown id gets
  // one too.
  EXPECT_EQ(v.size(), 4u);
  const ordered_json zero = {{"like_count", 0},         {"report_count", 0},   {"weighted_sum", 0.0},
                             {"is_tombstoned", false},  {"user_liked", false}, {"user_reported", false},
                             {"weighted_like_sum", 0.0}};
  // Three likes are the two planted ones and the own one, while the sum is 0.5 + 0.25 + 0.0 =
  // 0.75.
  const ordered_json m1 = {{"like_count", 3},          {"report_count", 0},  {"weighted_sum", 0.0},
                           {"is_tombstoned", false},   {"user_liked", true}, {"user_reported", false},
                           {"weighted_like_sum", 0.75}};
  const ordered_json m2 = {{"like_count", 0},         {"report_count", 2},   {"weighted_sum", 2.5},
                           {"is_tombstoned", false},  {"user_liked", false}, {"user_reported", true},
                           {"weighted_like_sum", 0.0}};
  // Compared as text: the keys in their order, and sums that stay floats when whole.
  EXPECT_EQ(v["m1"].dump(), m1.dump());
  EXPECT_EQ(v["m2"].dump(), m2.dump());
  EXPECT_EQ(v["m3"].dump(), zero.dump());  // another group's message
  EXPECT_EQ(v["unknown"].dump(), zero.dump());

  // Only a stored tombstone sets the flag, whatever the sum.
  ok(store->put_tombstone("m2", "g1", 2.5, kNow));
  // The sum of 2.5 is below the 3.0 for plain text, yet the flag is set: the view reads the stored
  // tombstone and does not work out the threshold again.
  EXPECT_EQ(view({"m2"}, "g1")["m2"]["is_tombstoned"], true);

  const Answer empty = call("get_messages_moderation", view_args({}, "g1"));
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.text, "{}");
  EXPECT_TRUE(host.events.empty());
}

TEST_F(ModerationCommandsTest, TheViewFailsWholeOnStoreErrorsAndBadArguments) {
  std::vector<std::string> ids;
  // SQLite's usual limit is 32766 bound variables in a statement, and 32800 lies just above it.
  // The ids all differ, so dropping duplicates cannot bring the number back under the limit.
  for (int i = 0; i < 32800; ++i) ids.push_back(fmt::format("m{}", i));
  const Answer past_limit = call("get_messages_moderation", view_args(ids, "g1"));
  EXPECT_FALSE(past_limit.ok);
  EXPECT_NE(past_limit.text.find("too many SQL variables"), std::string::npos) << past_limit.text;

  // In turn: a text in place of the list, a number inside the list, no list and no group. The
  // wording of the error is left open; it only has to be there.
  for (const char* args : {R"({"messageIds":"m1","groupId":"g1"})", R"({"messageIds":[1],"groupId":"g1"})",
                           R"({"groupId":"g1"})", R"({"messageIds":["m1"]})"}) {
    const Answer a = call("get_messages_moderation", args);
    EXPECT_FALSE(a.ok) << args;
    EXPECT_FALSE(a.text.empty()) << args;
  }
}

}  // namespace
}  // namespace qb::desktop::moderation_commands_test
