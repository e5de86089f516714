// Signing and checking attestations: the signed bytes, round trips through the wire form,
// and every reason for refusal in its order.
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "core/src/vessa/attestation_sign.h"
#include "core/src/wire/attestation.h"
#include "core/tests/wire_stream_util.h"

namespace qb::core::vessa_attestation_test {
namespace {

using namespace qb::core::vessa;
using namespace qb::testing;
using enum AttestationErrorKind;

constexpr std::uint64_t kSecond = 1'000'000'000ull;
constexpr std::uint64_t kNow = 1'700'000'000ull * kSecond;
// 64 lower-case hex digits, the form of a CID.
const std::string kCid(64, 'e');

// Dereferences without a check, so it is for well-formed literals with an even number of digits.
Bytes unhex(std::string_view h) { return *hex_decode(h); }
std::string without_spaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

// The layout is the byte 01, the content id and the attester, each after a 32-bit count, then the
// 64-bit timestamp, all big-endian. The counts keep the fields apart: without them, bytes could
// move from one field to the other and leave the signed bytes the same.
TEST(AttestationPayload, IsTheCountedFieldsAfterTheFormatByte) {
  const Bytes attester36 = cat({Bytes{0x08, 0x01, 0x12, 0x20}, Bytes(32, 0xAB)});
  struct Case {
    std::string content_id;
    Bytes attester;
    std::uint64_t timestamp;
    std::string hex;
  } cases[] = {
      {"abc", attester36, 1,
       "01 00000003 616263 00000024 08011220"
       " abababababababababababababababababababababababababababababababab 0000000000000001"},
      {"", {}, 0, "01 00000000 00000000 0000000000000000"},
      {"x", {0xFF}, 0x0102030405060708ull, "01 00000001 78 00000001 ff 0102030405060708"},
      {"", {}, std::numeric_limits<std::uint64_t>::max(), "01 00000000 00000000 ffffffffffffffff"},
  };
  for (const auto& c : cases) {
    const Bytes payload = attestation_signing_payload(to_bytes(c.content_id), c.attester, c.timestamp);
    EXPECT_EQ(hex_encode(payload), without_spaces(c.hex)) << c.content_id;
    // The fixed part is 1 + 4 + 4 + 8 = 17 bytes. For "abc" and a 36-byte attester that makes 3 +
    // 36 + 17 = 56.
    EXPECT_EQ(payload.size(), c.content_id.size() + c.attester.size() + 17);
  }
  EXPECT_EQ(attestation_signing_payload(as_bytes("abc"), attester36, 1).size(), 56u);
}

TEST(AttestationSign, SignsTheNodeKeyAndVerifiesAfterTheWireRoundTrip) {
  const auto key = p2p::Keypair::generate();
  const Attestation a = sign_attestation(key, kCid, kNow);
  EXPECT_EQ(a.version, 1);
  EXPECT_EQ(to_string(a.content_id), kCid);
  EXPECT_EQ(a.timestamp, kNow);
  // Four bytes of protobuf framing and the 32-byte Ed25519 key.
  ASSERT_EQ(a.attester.size(), 36u);
  EXPECT_EQ(Bytes(a.attester.begin(), a.attester.begin() + 4), (Bytes{0x08, 0x01, 0x12, 0x20}));
  EXPECT_EQ(a.attester, key.public_key().to_protobuf());
  EXPECT_EQ(a.signature.size(), 64u);
  // Checks the signature directly over the payload, apart from verify_attestation, so a mistake
  // shared by signing and verifying would not hide.
  EXPECT_TRUE(key.public_key().verify(attestation_signing_payload(a.content_id, a.attester, a.timestamp),
                                      a.signature));

  Bytes wire;
  append_attestation(wire, a);
  auto back = read_from(wire, [](io::ByteStream& s) { return read_attestation(s); });
  ASSERT_TRUE(back.value.has_value());
  EXPECT_EQ(*back.value, a);
  // Verifies what was read back, not the original, which shows that the wire form keeps each
  // signed byte. Success yields the signer's peer id, derived from the key inside the attestation.
  auto who = verify_attestation(*back.value, kNow, kAttestationMaxAgeNanos);
  ASSERT_TRUE(who.has_value()) << who.error().text();
  EXPECT_EQ(*who, key.peer_id());
}

TEST(AttestationSign, StampsTheWallClock) {
  const auto key = p2p::Keypair::generate();
  const std::uint64_t before = now_unix_nanos();
  const Attestation a = sign_attestation(key, kCid);
  const std::uint64_t after = now_unix_nanos();
  // The call falls between two clock readings. The bounds include equality because a coarse clock
  // can return the same value twice.
  EXPECT_GE(a.timestamp, before);
  EXPECT_LE(a.timestamp, after);
  EXPECT_GT(before, 1'600'000'000ull * kSecond);  // nanoseconds, not seconds or millis
  EXPECT_TRUE(verify_attestation(a, now_unix_nanos(), kAttestationMaxAgeNanos));
}

TEST(AttestationVerify, AcceptsUpToTheSkewAheadAndTheMaximumAgeBehind) {
  const auto key = p2p::Keypair::generate();
  constexpr std::uint64_t kMaxAge = 300 * kSecond;
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  // Both limits are inclusive: exactly 60 s ahead or 300 s behind passes, and one nanosecond more
  // does not. The last two rows test unsigned arithmetic. With the clock at 0 and a stamp of 60 s,
  // a plain now - timestamp would wrap to a huge age and look expired. With the clock one below
  // the maximum, a plain now + 60 s would wrap to a small number, and the stamp would look like
  // the future.
  struct Case {
    const char* name;
    std::uint64_t timestamp, now;
    // Empty when the attestation must be accepted.
    std::optional<AttestationErrorKind> error;
  } cases[] = {
      {"60 s ahead", kNow + 60 * kSecond, kNow, std::nullopt},
      {"60 s and 1 ns ahead", kNow + 60 * kSecond + 1, kNow, FromFuture},
      {"300 s old", kNow - 300 * kSecond, kNow, std::nullopt},
      {"300 s and 1 ns old", kNow - 300 * kSecond - 1, kNow, Expired},
      {"299 s old", kNow - 299 * kSecond, kNow, std::nullopt},
      {"301 s old", kNow - 301 * kSecond, kNow, Expired},
      {"timestamp 0", 0, kNow, Expired},
      {"ahead of a clock before the epoch", 60 * kSecond, 0, std::nullopt},
      {"the skew saturates at the top", kU64Max, kU64Max - 1, std::nullopt},
  };
  for (const auto& c : cases) {
    // Signed with the stamp under test, so the signature is valid and the clock alone can cause a
    // refusal.
    auto r = verify_attestation(sign_attestation(key, kCid, c.timestamp), c.now, kMaxAge);
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, key.peer_id()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().kind, *c.error) << c.name;
    }
  }
}

// The order is version, attester length, signature length, clock, key, signature. The rows that
// combine faults show it: the error returned belongs to the earliest failing check. The cheap
// checks thus come before the key is decoded and the signature verified.
TEST(AttestationVerify, RefusesInTheOrderOfItsChecks) {
  const auto key = p2p::Keypair::generate();
  const Attestation good = sign_attestation(key, kCid, kNow);
  // Changes a copy after signing and does not sign again. A changed signed field therefore breaks
  // the signature too, but that is reported only when the earlier checks pass.
  auto with = [&](auto change) {
    Attestation a = good;
    change(a);
    return a;
  };
  // An Ed25519 key of 31 bytes and an RSA-typed key: neither decodes.
  const Bytes short_key = unhex("0801121f" + std::string(62, '0'));
  // 64 hex digits are 32 bytes, which agrees with the length byte 20. Only the key type differs
  // from the framing of an Ed25519 key, so the refusal rests on the type.
  const Bytes rsa_key = unhex("08001220" + std::string(64, '0'));
  struct Case {
    const char* name;
    Attestation att;
    AttestationError want;
  } cases[] = {
      {"version 2 before everything else",
       with([&](Attestation& a) {
         // Four faults at once, of which the version must be the one reported.
         a.version = 2;
         a.attester = Bytes(65, 1);
         a.signature = Bytes(129, 1);
         a.timestamp = 0;
       }),
       {UnsupportedVersion, 2}},
      {"version 0", with([](Attestation& a) { a.version = 0; }), {UnsupportedVersion, 0}},
      {"long attester before long signature",
       with([](Attestation& a) {
         a.attester = Bytes(65, 1);
         a.signature = Bytes(129, 1);
       }),
       {AttesterTooLong}},
      {"long signature before the clock",
       with([](Attestation& a) {
         a.signature = Bytes(129, 1);
         a.timestamp = 0;
       }),
       {SignatureTooLong}},
      {"future before the key",
       with([&](Attestation& a) {
         // One second past the 60 s allowed ahead.
         a.timestamp = kNow + 61 * kSecond;
         a.attester = short_key;
       }),
       {FromFuture}},
      {"expired before the key",
       with([&](Attestation& a) {
         a.timestamp = 1;
         a.attester = rsa_key;
       }),
       {Expired}},
      {"short Ed25519 key", with([&](Attestation& a) { a.attester = short_key; }), {BadPublicKey}},
      {"RSA key type", with([&](Attestation& a) { a.attester = rsa_key; }), {BadPublicKey}},
      {"empty attester", with([](Attestation& a) { a.attester.clear(); }), {BadPublicKey}},
      {"another node's key",
       with([](Attestation& a) { a.attester = p2p::Keypair::generate().public_key().to_protobuf(); }),
       {BadSignature}},
      {"63-byte signature", with([](Attestation& a) { a.signature.pop_back(); }), {BadSignature}},
      {"empty signature", with([](Attestation& a) { a.signature.clear(); }), {BadSignature}},
      {"128 bytes of signature", with([](Attestation& a) { a.signature.resize(128); }), {BadSignature}},
  };
  // The rows with 0, 63 and 128 signature bytes are within the length bound, so they get as far as
  // verification and fail there; 129 is stopped by the bound.
  for (const auto& c : cases) {
    auto r = verify_attestation(c.att, kNow, kAttestationMaxAgeNanos);
    ASSERT_FALSE(r.has_value()) << c.name;
    // Compares the whole error, so the version number it carries has to match as well as the kind.
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error().text();
  }
}

TEST(AttestationVerify, AnyChangedSignedByteBreaksTheSignature) {
  const auto key = p2p::Keypair::generate();
  const Attestation good = sign_attestation(key, kCid, kNow);
  // Gives the kind of refusal, or nothing if the attestation was accepted. An accepted one then
  // fails the comparison instead of reading an error that is not there.
  auto refused = [](const Attestation& a) {
    auto r = verify_attestation(a, kNow, kAttestationMaxAgeNanos);
    return r.has_value() ? std::optional<AttestationErrorKind>() : r.error().kind;
  };
  for (std::size_t i = 0; i < good.content_id.size(); ++i) {
    Attestation a = good;
    // Flips the lowest bit: 'e' becomes 'd', still a hex digit, so nothing but the signature can
    // tell the difference.
    a.content_id[i] ^= 0x01;
    EXPECT_EQ(refused(a), BadSignature) << "content id byte " << i;
  }
  for (std::size_t i = 0; i < good.attester.size(); ++i) {
    Attestation a = good;
    a.attester[i] ^= 0x01;
    const auto got = refused(a);
    // The first four bytes are the key's protobuf framing: changing them breaks the decode.
    if (i < 4) {
      // Which of the two comes back depends on whether the altered framing still decodes.
      EXPECT_TRUE(got == BadPublicKey || got == BadSignature) << "attester byte " << i;
    } else {
      // The changed bytes are in the key itself. Its length and type still fit, so it gets past
      // decoding and fails at the signature.
      EXPECT_EQ(got, BadSignature) << "attester byte " << i;
    }
  }
  // Small steps on purpose: bit 20 moves the stamp by about 1 ms, well inside the limits of the
  // clock check, so the refusal has to come from the signature.
  for (std::uint64_t bit : {std::uint64_t{1}, std::uint64_t{1} << 20}) {
    Attestation a = good;
    a.timestamp ^= bit;
    EXPECT_EQ(refused(a), BadSignature) << "timestamp bit " << bit;
  }
  // The content id is signed as it is: a longer or shorter one is a different statement.
  Attestation longer = good;
  // With 65 characters both the count and the bytes in the payload differ from what was signed.
  longer.content_id.push_back('0');
  EXPECT_EQ(refused(longer), BadSignature);
}

TEST(AttestationError, EachKindHasItsOwnText) {
  const AttestationErrorKind kinds[] = {
      UnsupportedVersion, BadPublicKey, BadSignature, FromFuture, Expired, AttesterTooLong, SignatureTooLong};
  std::set<std::string> texts;
  // The set drops duplicates, so it has as many texts as there are kinds only if no two read the
  // same. The 7 stands in for a version number and is given to each kind alike.
  for (auto k : kinds) texts.insert(AttestationError{k, 7}.text());
  EXPECT_EQ(texts.size(), std::size(kinds));
  EXPECT_EQ((AttestationError{UnsupportedVersion, 2}.text()), "unsupported attestation version 2");
  // The number appears in the version text but not in this one.
  EXPECT_EQ((AttestationError{AttesterTooLong}.text()), "attestation attester too long");
}

}  // namespace
}  // namespace qb::core::vessa_attestation_test
