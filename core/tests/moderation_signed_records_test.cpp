#include <gtest/gtest.h>

#include "core/src/moderation/signed_records.h"
#include "core/src/wire/signed_texts.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core::moderation_signed_records_test {
namespace {

using namespace moderation;

p2p::Keypair fixed_key(std::uint8_t fill) {
  Bytes seed(32, fill);
  return p2p::Keypair::from_seed(seed).value();
}

TEST(ModerationSigningText, FiveFieldsJoinedByColons) {
  EXPECT_EQ(moderation_signing_text("like", "m1", "g1", "P", 1'700'000'000), "like:m1:g1:P:1700000000");
  EXPECT_EQ(moderation_signing_text("report", "m:1", "g", "P", -5), "report:m:1:g:P:-5");
  EXPECT_EQ(moderation_signing_text("report", "", "", "P", 0), "report:::P:0");

  // The record builders of the wire layer produce the same bytes.
  ContentLike like;
  like.message_id = "m1";
  like.group_id = "g1";
  like.timestamp = 42;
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
  hashed_id.resize(34, 0xab);
  Bytes flipped = sig;
  flipped[10] ^= 0x01;

  struct Case {
    const char* name;
    Bytes peer;
    Bytes signature;
    std::string_view kind, message_id, group_id;
    std::int64_t timestamp;
    bool valid;
  };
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

}  // namespace
}  // namespace qb::core::moderation_signed_records_test
