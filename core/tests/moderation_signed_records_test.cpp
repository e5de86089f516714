/*
 * Checks the text that likes and reports are signed over, and the verification of such signatures.
 * The signing text joins kind, message, group, the peer's base58 id and the timestamp. The
 * verifier receives the peer id as bytes, rebuilds that text from the record's fields and checks
 * the signature with the key carried in the id. The tests sign with fixed keys, then change one
 * input at a time to see which changes break the signature.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/src/moderation/signed_records.h"
#include "core/src/wire/signed_texts.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core::moderation_signed_records_test {
namespace {

using namespace moderation;

// A seed of 32 equal bytes gives the same key in every run, and a different fill gives a different
// peer.
p2p::Keypair fixed_key(std::uint8_t fill) {
  Bytes seed(32, fill);
  return p2p::Keypair::from_seed(seed).value();
}

TEST(ModerationSigningText, FiveFieldsJoinedByColons) {
  // Fields are copied as they are, with no padding or escaping. An empty field keeps its
  // separator, so two empty ones give "report:::P:0", and a negative time keeps its sign.
  EXPECT_EQ(moderation_signing_text("like", "m1", "g1", "P", 1'700'000'000), "like:m1:g1:P:1700000000");
  EXPECT_EQ(moderation_signing_text("report", "m:1", "g", "P", -5), "report:m:1:g:P:-5");
  EXPECT_EQ(moderation_signing_text("report", "", "", "P", 0), "report:::P:0");

  // The record builders of the wire layer produce the same bytes.
  ContentLike like;
  like.message_id = "m1";
  like.group_id = "g1";
  like.timestamp = 42;
  // Two functions build this text separately, so they must change together; otherwise records
  // signed through one would fail when checked through the other.
  EXPECT_EQ(moderation_signing_text(kLikeKind, "m1", "g1", "P", 42), like_signed_text(like, "P"));
  ContentReport report;
  report.message_id = "m1";
  report.group_id = "g1";
  report.timestamp = 42;
  EXPECT_EQ(moderation_signing_text(kReportKind, "m1", "g1", "P", 42), report_signed_text(report, "P"));
}

TEST(VerifyColonSignedMessage, AcceptsOnlyTheSignedFieldsOfAKeyCarryingPeer) {
  const auto author = fixed_key(7);
  const auto other = fixed_key(9);
  const Bytes author_id = author.peer_id().to_bytes();
  const std::string author_text = author.peer_id().to_base58();
  const std::int64_t ts = 1'700'000'000;
  const Bytes sig = author.sign(as_bytes(moderation_signing_text("report", "m1", "g1", author_text, ts)));
  const Bytes negative_sig =
      author.sign(as_bytes(moderation_signing_text("like", "m1", "g1", author_text, -1)));

  Bytes hashed_id = {0x12, 0x20};  // a sha2-256 multihash: a valid peer id without its key
  // 0x20 is the digest length, 32, so with the two leading bytes the id is 34 bytes long. Its form
  // is valid, yet there is no key in it to verify with, and the result must be false.
  hashed_id.resize(34, 0xab);
  Bytes flipped = sig;
  // One changed bit keeps the length right, so this case reaches the signature check itself,
  // unlike the empty and truncated ones.
  flipped[10] ^= 0x01;

  struct Case {
    const char* name;
    Bytes peer;
    Bytes signature;
    std::string_view kind, message_id, group_id;
    std::int64_t timestamp;
    bool valid;
  };
  // Nearly every row differs from the valid one in a single input, so a failure names the field
  // that was not checked. The last row has its own signature and shows that a negative time is
  // accepted when it was signed.
  const Case cases[] = {
      {"valid", author_id, sig, "report", "m1", "g1", ts, true},
      {"wrong kind", author_id, sig, "like", "m1", "g1", ts, false},
      {"wrong timestamp", author_id, sig, "report", "m1", "g1", ts + 1, false},
      {"wrong message", author_id, sig, "report", "m2", "g1", ts, false},
      {"wrong group", author_id, sig, "report", "m1", "g2", ts, false},
      {"empty signature", author_id, {}, "report", "m1", "g1", ts, false},
      {"truncated signature", author_id, Bytes(sig.begin(), sig.end() - 1), "report", "m1", "g1", ts, false},
      {"altered signature", author_id, flipped, "report", "m1", "g1", ts, false},
      {"another author", other.peer_id().to_bytes(), sig, "report", "m1", "g1", ts, false},
      {"garbage peer id", {0xff, 0x01, 0x02}, sig, "report", "m1", "g1", ts, false},
      {"empty peer id", {}, sig, "report", "m1", "g1", ts, false},
      {"hashed peer id", hashed_id, sig, "report", "m1", "g1", ts, false},
      {"negative timestamp", author_id, negative_sig, "like", "m1", "g1", -1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_colon_signed_message(c.peer, c.signature, c.kind, c.message_id, c.group_id, c.timestamp),
              c.valid)
        << c.name;
  }
}

TEST(VerifyColonSignedMessage, ALikeSignsItsFiveFieldsAndNothingElse) {
  const auto voter = fixed_key(3);
  const std::string p = voter.peer_id().to_base58();
  const std::string text = "like:m1:g1:" + p + ":1700000000";
  EXPECT_EQ(moderation_signing_text(kLikeKind, "m1", "g1", p, 1'700'000'000), text);

  ContentLike like{
      "l1", "m1", "g1", voter.peer_id().to_bytes(), 0.25, 1'700'000'000, voter.sign(as_bytes(text))};
  ContentReport report{"r1", "m1", "g1", voter.peer_id().to_bytes(), 0.25, "spam", 1'700'000'000, {}};
  // The signature is added afterwards because the signed text is built from the report's own
  // fields.
  report.signature = voter.sign(as_bytes(report_signed_text(report, p)));
  // The peer id comes from the record itself, so changing the voter changes both the key and the
  // signed text.
  auto like_holds = [](const ContentLike& l) {
    return verify_colon_signed_message(l.voter_peer_id, l.signature, kLikeKind, l.message_id, l.group_id,
                                       l.timestamp);
  };
  auto report_holds = [](const ContentReport& r) {
    return verify_colon_signed_message(r.reporter_peer_id, r.signature, kReportKind, r.message_id, r.group_id,
                                       r.timestamp);
  };
  EXPECT_TRUE(like_holds(like));
  EXPECT_TRUE(report_holds(report));

  // What travels unsigned may change on the way without breaking the signature.
  auto rescored = like;
  rescored.voter_score = 0.9;
  rescored.id = "l2";
  EXPECT_TRUE(like_holds(rescored));
  auto reworded = report;
  reworded.reason = "otra cosa";
  reworded.reporter_score = 1.0;
  EXPECT_TRUE(report_holds(reworded));

  // Any signed field changed breaks it; so does an empty signature.
  struct Case {
    const char* what;
    std::function<void(ContentLike&)> change;
  };
  const Case cases[] = {
      {"message", [](ContentLike& l) { l.message_id = "m2"; }},
      {"group", [](ContentLike& l) { l.group_id = "g2"; }},
      {"timestamp", [](ContentLike& l) { l.timestamp += 1; }},
      {"voter", [](ContentLike& l) { l.voter_peer_id = fixed_key(4).peer_id().to_bytes(); }},
      {"empty signature", [](ContentLike& l) { l.signature.clear(); }},
  };
  for (const auto& c : cases) {
    // Each case starts from a new copy of the valid like; otherwise an earlier change would make
    // the later cases fail for the wrong reason.
    auto changed = like;
    c.change(changed);
    EXPECT_FALSE(like_holds(changed)) << c.what;
  }
}

}  // namespace
}  // namespace qb::core::moderation_signed_records_test
