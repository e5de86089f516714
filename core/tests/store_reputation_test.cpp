/*
 * Checks the reputation rows per peer and group, the global score made from them, and the sums of
 * likes and reports that a message's sender has received. Those sums join votes to stored
 * messages, so the tests first store messages with a chosen sender and then add likes or reports
 * by message id. Messages hold the sender as bytes while likes name the voter as text, and much of
 * the testing is about matching the two.
 */
#include "core/tests/store_fixture.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core::store_reputation_test {
namespace {

using namespace fixture;

using StoreReputation = StoreTest;

// An identity-multihash peer id (36-byte key) that differs in its last byte.
Bytes peer(std::uint8_t tag) {
  Bytes b = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  // The length byte 0x24 is 36, so with the two leading bytes the id has 38 in all; the part not
  // set above is filled with 0x11.
  b.resize(38, 0x11);
  b.back() = tag;
  return b;
}

TEST_F(StoreReputation, RowsStartAtHalfAndKeepTheirFirstSeen) {
  ok(store->ensure_reputation_row("g", "p"));
  EXPECT_EQ(ok(store->get_reputation_stats("g", "p")), (ReputationStats{0, 0, 0, 0, kNow, kNow}));
  // With the clock moved, the later calls must leave the first-seen time at kNow while the last
  // one becomes kNow + 100.
  clock.advance(std::chrono::seconds(100));
  ok(store->ensure_reputation_row("g", "p"));
  ok(store->update_reputation_score("g", "p", 0.8));
  // A score or a count for a peer without a row succeeds but creates nothing, which the row count
  // of 1 and the empty stats below confirm.
  ok(store->update_reputation_score("g", "missing", 0.8));
  ok(store->increment_reports_made("g", "p"));
  ok(store->increment_reports_made("g", "missing"));
  EXPECT_EQ(ok(store->get_reputation_stats("g", "p")), (ReputationStats{0, 0, 0, 0, kNow, kNow + 100}));
  EXPECT_EQ(count("reputation WHERE score = 0.8 AND reports_made = 1"), 1);
  EXPECT_EQ(count("reputation"), 1);
  EXPECT_EQ(ok(store->get_reputation_stats("g", "missing")), std::nullopt);
  EXPECT_EQ(ok(store->list_reputation_peers("g")), std::vector<std::string>{"p"});
}

TEST_F(StoreReputation, GlobalScoreIsTheAverageOfGroupScores) {
  for (auto [g, s] : {std::pair{"a", 0.25}, {"b", 0.5}, {"c", 0.75}}) {
    ok(store->ensure_reputation_row(g, "p"));
    ok(store->update_reputation_score(g, "p", s));
  }
  // (0.25 + 0.5 + 0.75) / 3 = 0.5, and the stored row also keeps the number of groups, 3.
  EXPECT_DOUBLE_EQ(ok(store->recompute_global_reputation("p")), 0.5);
  EXPECT_EQ(ok(store->get_global_reputation("p")), (GlobalReputation{0.5, 3}));
  // A peer in no group gets 0.05, and the recompute stores that with a group count of 0. A peer
  // that was never recomputed has no row at all, which reads as empty and not as an error.
  EXPECT_DOUBLE_EQ(ok(store->recompute_global_reputation("nobody")), 0.05);
  EXPECT_EQ(ok(store->get_global_reputation("nobody")), (GlobalReputation{0.05, 0}));
  EXPECT_EQ(ok(store->get_global_reputation("unknown")), std::nullopt);
}

TEST_F(StoreReputation, LikesReceivedLeaveOutReciprocalAndSelfLikes) {
  const Bytes s = peer(1), v = peer(2), w = peer(3);
  // Stores a message sent by `who`, so that likes on it can be joined to a sender.
  auto post = [&](const char* id, const Bytes& who) {
    auto m = msg("g", id, 1);
    m.sender_peer_id = who;
    ok(store->upsert_message(m));
  };
  post("sm", s);
  post("vm", v);
  const auto S = base58_encode(s), V = base58_encode(v), W = base58_encode(w);
  EXPECT_DOUBLE_EQ(ok(store->sum_likes_received("g", hex_encode(s), S)), 0.0);

  ok(store->add_like("1", "sm", "g", V, 0.4, 1, {}));              // V, whom S liked back: left out
  ok(store->add_like("2", "sm", "g", W, 0.3, 1, {}));              // counted
  ok(store->add_like("3", "sm", "g", S, 0.2, 1, {}));              // S liking own message: left out
  ok(store->add_like("4", "sm", "g", "not-base58!", 0.1, 1, {}));  // unparsable voter: counted
  ok(store->add_like("5", "sm", "g", base58_encode(Bytes{9, 9}), 0.05, 1, {}));  // not a peer id: counted
  // This is S's like on V's message; it makes V's like on sm reciprocal.
  ok(store->add_like("6", "vm", "g", S, 0.9, 1, {}));
  ok(store->add_like("7", "gone", "g", W, 0.9, 1, {}));  // message not stored: no join

  // The hex spelling may be in either case. Counted are 0.3 + 0.1 + 0.05 = 0.45, and both calls
  // must agree on it.
  for (auto hex : {hex_encode(s), [&] {
                     auto h = hex_encode(s);
                     for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                     return h;
                   }()}) {
    EXPECT_NEAR(ok(store->sum_likes_received("g", hex, S)), 0.45, 1e-12);
    EXPECT_NEAR(ok(store->list_likes_received("g", hex, S)), 0.45, 1e-12);
  }
  // Without the reciprocal like, V's like counts.
  exec("DELETE FROM likes WHERE id = '6'");
  // V's 0.4 joins the 0.45. S's like on its own message is still left out.
  EXPECT_NEAR(ok(store->sum_likes_received("g", hex_encode(s), S)), 0.85, 1e-12);
}

// The CIDv1 spelling of a peer id: "b" and the lower-case base32 of (1, libp2p-key, multihash).
std::string cid_text(const Bytes& peer_id) {
  Bytes raw = {0x01, 0x72};
  raw.insert(raw.end(), peer_id.begin(), peer_id.end());
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out = "b";
  unsigned bits = 0, acc = 0;
  for (auto byte : raw) {
    // Old bits run off the top of `acc` harmlessly: at most 4 are left over from the byte before,
    // so no more than the low 12 matter.
    acc = (acc << 8) | byte;
    bits += 8;
    // Takes five bits at a time from the top. The bytes 01 72 give 0, 5 and 25, which are "afz",
    // with one bit left for the next byte.
    for (; bits >= 5; bits -= 5) out += kAlphabet[(acc >> (bits - 5)) & 31];
  }
  // Left-over bits are filled up with zeros on the right, without padding characters. A 38-byte id
  // makes 40 bytes or 320 bits, exactly 64 digits, so nothing is left over there.
  if (bits > 0) out += kAlphabet[(acc << (5 - bits)) & 31];
  return out;
}

TEST_F(StoreReputation, OnlyTheBase58SpellingOfAVoterIsRecognised) {
  const Bytes s = peer(1), v = peer(2);
  auto post = [&](const char* id, const Bytes& who) {
    auto m = msg("g", id, 1);
    m.sender_peer_id = who;
    ok(store->upsert_message(m));
  };
  post("sm", s);
  post("vm", v);
  const auto S = base58_encode(s);
  // Proves that the text is a valid peer id, so the result below cannot be put down to a malformed
  // voter.
  ASSERT_TRUE(p2p::PeerId::parse(cid_text(v)));  // another spelling of V itself
  ok(store->add_like("1", "vm", "g", S, 0.9, 1, {}));
  ok(store->add_like("2", "sm", "g", cid_text(v), 0.4, 1, {}));
  // S liked V's message, yet V's like counts here because its voter text is not V's base58 form.
  // The base58 like added next is seen as reciprocal, so the sum stays at 0.4.
  EXPECT_NEAR(ok(store->sum_likes_received("g", hex_encode(s), S)), 0.4, 1e-12);
  ok(store->add_like("3", "sm", "g", base58_encode(v), 0.3, 1, {}));
  EXPECT_NEAR(ok(store->sum_likes_received("g", hex_encode(s), S)), 0.4, 1e-12);
}

TEST_F(StoreReputation, ReportsAgainstASenderJoinItsMessages) {
  const Bytes s = peer(1);
  auto m = msg("g", "sm", 1);
  m.sender_peer_id = s;
  ok(store->upsert_message(m));
  const auto hex = hex_encode(s);
  EXPECT_DOUBLE_EQ(ok(store->sum_reports_against_sender("g", hex)), 0.0);
  EXPECT_EQ(ok(store->latest_report_against_sender("g", hex)), std::nullopt);
  ok(store->add_report("r1", "sm", "g", "a", 0.25, "", 40, {}));
  ok(store->add_report("r2", "sm", "g", "b", 0.5, "", 70, {}));
  ok(store->add_report("r3", "sm", "other", "b", 0.5, "", 90, {}));
  // r1 and r2 give 0.25 + 0.5. The report from the other group counts neither here nor for the
  // latest time, which is 70 and not 90.
  EXPECT_DOUBLE_EQ(ok(store->sum_reports_against_sender("g", hex)), 0.75);
  EXPECT_EQ(ok(store->latest_report_against_sender("g", hex)), 70);
}

}  // namespace
}  // namespace qb::core::store_reputation_test
