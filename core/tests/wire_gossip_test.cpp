// The protocol-buffer rules every record follows, checked through the gossip envelope and
// the records that exercise each value type.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/src/encoding.h"
#include "core/src/wire/gossip.h"

namespace qb::core::wire_gossip_test {
namespace {

// The result is dereferenced unchecked, so callers must pass well-formed hex: an even number of
// digits and nothing else.
Bytes hex(std::string_view h) { return *hex_decode(h); }

// A failure is recorded with EXPECT because the ASSERT macros return without a value and cannot be
// used in a function that returns one.
template <class R>
Bytes encode(const R& rec) {
  Bytes out;
  EXPECT_TRUE(encode_record(rec, out).has_value());
  return out;
}

// The record type cannot be deduced from the hex text, so callers name it. If decoding succeeds
// against expectation, the empty result makes the caller's comparison fail as well.
template <class R>
std::string decode_error(std::string_view h) {
  auto r = decode_record<R>(hex(h));
  EXPECT_FALSE(r.has_value()) << h;
  return r ? std::string() : r.error().text();
}

TEST(GossipEnvelopeTest, EncodesKnownVectors) {
  GossipEnvelope like{11, to_bytes("abc"), {}, 0};
  // A key is the field number times 8 plus the wire type. 08 is field 1 as a varint with value 0b
  // (11); 12 is field 2 with a length, 03, and then "abc". The empty sender and the zero timestamp
  // take no bytes.
  EXPECT_EQ(hex_encode(encode(like)), "080b1203616263");

  GossipEnvelope negative{-1, {}, {}, 0};
  // A negative number is widened to 64 bits before encoding, so -1 takes ten bytes: nine of ff and
  // a last 01. A five-byte form would not match other protobuf writers.
  EXPECT_EQ(hex_encode(encode(negative)), "08ffffffffffffffffff01");
  EXPECT_EQ(decode_record<GossipEnvelope>(encode(negative))->envelope_type, -1);

  GossipEnvelope full{0, to_bytes("p"), Bytes{1, 2}, -5};
  // Type 0 is left out, so the bytes start with field 2. For -5 the lowest seven bits are 7b,
  // which with the continuation bit becomes fb.
  EXPECT_EQ(hex_encode(encode(full)), "1201701a02010220fbffffffffffffffff01");
  EXPECT_EQ(*decode_record<GossipEnvelope>(encode(full)), full);
}

TEST(GossipEnvelopeTest, EmptyInputIsTheDefaultRecord) {
  EXPECT_TRUE(encode(GossipEnvelope{}).empty());
  auto env = decode_record<GossipEnvelope>({});
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(*env, GossipEnvelope{});
  // Zero is an assigned type, so an empty input cannot be told from a chat message with nothing in
  // it. Callers must not take a successful decode as proof of content.
  EXPECT_EQ(envelope_type_from(env->envelope_type), EnvelopeType::ChatMessage);
}

TEST(GossipEnvelopeTest, AssignedAndUnassignedTypes) {
  for (int v : {0, 2, 7, 8, 9, 10, 11, 12, 13}) EXPECT_TRUE(envelope_type_from(v).has_value()) << v;
  // The assigned numbers have gaps, so a range check would not do. Decoding itself keeps any
  // number; turning it into a type is a separate step that can fail.
  for (int v : {1, 3, 4, 5, 6, 14, 100, -1}) EXPECT_FALSE(envelope_type_from(v).has_value()) << v;
  // The prefix names the record inside the payload, which can differ from the type: DeleteMessage
  // carries a DeleteMediaSignal.
  EXPECT_EQ(payload_decode_failure_prefix(EnvelopeType::DeleteMessage),
            "Failed to decode DeleteMediaSignal: ");
  EXPECT_EQ(payload_decode_failure_prefix(EnvelopeType::GroupAnnounce), "Failed to decode GroupAnnounce: ");
  EXPECT_EQ(payload_decode_failure_prefix(EnvelopeType::DeleteGroup), "Failed to decode DeleteGroupSignal: ");
}

TEST(GossipEnvelopeTest, EncodeGossipWrapsThePayload) {
  ContentLike like;
  like.id = "l";
  // The record is encoded first and becomes the payload bytes of an envelope, so reading it back
  // takes two decodes, as below.
  auto bytes = encode_gossip(EnvelopeType::ContentLike, like, Bytes{9}, 77);
  ASSERT_TRUE(bytes.has_value());
  auto env = decode_record<GossipEnvelope>(*bytes);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->envelope_type, 11);
  EXPECT_EQ(env->sender_peer_id, Bytes{9});
  EXPECT_EQ(env->timestamp, 77);
  EXPECT_EQ(*decode_record<ContentLike>(env->payload), like);
}

// Field 20 in every wire type, and as a group, is skipped; the envelope's timestamp after it
// still decodes.
TEST(ProtoDecodeTest, SkipsForeignFields) {
  // Field 20 needs a two-byte key: 20 × 8 = 160, written a0 01. The wire type is added to the
  // first byte, giving a1, a2 and a5, with a3 opening a group and a4 closing it.
  const char* foreign[] = {
      "a00105",                  // varint
      "a1010102030405060708",    // 64-bit
      "a20103616263",            // length-delimited
      "a50101020304",            // 32-bit
      "a301a401",                // empty group
      "a30108011203616263a401",  // group holding fields
      "a301a301a401a401",        // nested groups
  };
  for (const char* f : foreign) {
    auto env = decode_record<GossipEnvelope>(hex(std::string(f) + "2007"));
    ASSERT_TRUE(env.has_value()) << f << ": " << env.error().text();
    // The filled group holds fields numbered 1 and 2, like the envelope's own type and payload.
    // They belong to the group and must not leak into the envelope.
    EXPECT_EQ(env->timestamp, 7) << f;
    // Skipped bytes are not kept.
    EXPECT_EQ(hex_encode(encode(*env)), "2007");
  }
}

// A text names the record and field once the key has matched a known field. Errors in the key
// itself, or while skipping an unknown field, carry the bare message.
TEST(ProtoDecodeTest, ErrorTable) {
  // Some limits are one step past valid. 8080808010 is a key of 2^32, one more than 32 bits hold.
  // The tenth byte of a varint may add just bit 63, so 01 is fine there and 02 is not. a301ac01
  // opens group 20 but closes group 21, and 120541 promises five bytes and has one.
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {"12", "failed to decode Protobuf message: GossipEnvelope.payload: invalid varint"},
      {"0a00",
       "failed to decode Protobuf message: GossipEnvelope.envelope_type: invalid wire type: "
       "LengthDelimited (expected Varint)"},
      {"00", "failed to decode Protobuf message: invalid tag value: 0"},
      {"02", "failed to decode Protobuf message: invalid tag value: 0"},
      {"0e", "failed to decode Protobuf message: invalid wire type value: 6"},
      {"0f", "failed to decode Protobuf message: invalid wire type value: 7"},
      {"8080808080", "failed to decode Protobuf message: invalid varint"},
      {"8080808010", "failed to decode Protobuf message: invalid key value: 4294967296"},
      {"120541", "failed to decode Protobuf message: GossipEnvelope.payload: buffer underflow"},
      {"1a0a0102", "failed to decode Protobuf message: GossipEnvelope.sender_peer_id: buffer underflow"},
      {"08ffffffffffffffffffff01",
       "failed to decode Protobuf message: GossipEnvelope.envelope_type: invalid varint"},
      {"08ffffffffffffffffff02",
       "failed to decode Protobuf message: GossipEnvelope.envelope_type: invalid varint"},
      {"a401", "failed to decode Protobuf message: unexpected end group tag"},
      {"a301ac01", "failed to decode Protobuf message: unexpected end group tag"},
      {"a301", "failed to decode Protobuf message: buffer underflow"},
      {"a20105", "failed to decode Protobuf message: buffer underflow"},
      {"a10101", "failed to decode Protobuf message: buffer underflow"},
      {"a501", "failed to decode Protobuf message: buffer underflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error<GossipEnvelope>(c.input), c.text) << c.input;
}

TEST(ProtoDecodeTest, KeyAtTheLimitIsAccepted) {
  // 0xFFFFFFF8: the largest field number with wire type 0.
  auto env = decode_record<GossipEnvelope>(hex("f8ffffff0f00"));
  // The field is unknown and its zero value is skipped, so success shows that the key was
  // accepted. The next key up is the 2^32 refused in the table above.
  ASSERT_TRUE(env.has_value()) << env.error().text();
}

TEST(ProtoDecodeTest, TenByteVarintEndingInOneIsAccepted) {
  auto env = decode_record<GossipEnvelope>(hex("20ffffffffffffffffff01"));
  ASSERT_TRUE(env.has_value());
  // Nine bytes of ff give 63 one-bits and the final 01 gives the last, so all 64 are set.
  EXPECT_EQ(env->timestamp, -1);
}

TEST(ProtoDecodeTest, GroupNestingLimit) {
  // Opens the given number of groups, puts the inner bytes in the deepest one and closes them all
  // again, so the input is well formed and depth alone decides.
  auto nested = [](int depth, std::string_view inner) {
    std::string h;
    for (int i = 0; i < depth; ++i) h += "a301";
    h += inner;
    for (int i = 0; i < depth; ++i) h += "a401";
    return h;
  };
  // A hundred levels are allowed, and a field inside a group uses one itself. So 100 empty groups
  // pass, 99 with a field pass, and 100 with a field or 101 empty ones are refused. The limit
  // bounds recursion on input from other peers.
  EXPECT_TRUE(decode_record<GossipEnvelope>(hex(nested(100, ""))).has_value());
  EXPECT_TRUE(decode_record<GossipEnvelope>(hex(nested(99, "0801"))).has_value());
  EXPECT_EQ(decode_error<GossipEnvelope>(nested(100, "0801")),
            "failed to decode Protobuf message: recursion limit reached");
  EXPECT_EQ(decode_error<GossipEnvelope>(nested(101, "")),
            "failed to decode Protobuf message: recursion limit reached");
}

TEST(ProtoDecodeTest, RepeatedFieldsKeepTheLastOrAll) {
  // envelope_type twice, payload twice.
  auto env = decode_record<GossipEnvelope>(hex("08010802120161120162"));
  ASSERT_TRUE(env.has_value()) << env.error().text();
  // A single-valued field takes the last value seen: payload "a" is replaced by "b", not joined to
  // it.
  EXPECT_EQ(env->envelope_type, 2);
  EXPECT_EQ(env->payload, to_bytes("b"));

  auto group = decode_record<Group>(hex("12016112016242017842017a"));
  ASSERT_TRUE(group.has_value());
  EXPECT_EQ(group->name, "b");
  // Key 42 is field 8, a repeated one, so both values stay, in the order they arrived.
  EXPECT_EQ(group->tags, (std::vector<std::string>{"x", "z"}));
}

TEST(ProtoDecodeTest, StringsMustBeUtf8AndBytesNeedNot) {
  EXPECT_EQ(
      decode_error<ChatMessage>("3201ff"),
      "failed to decode Protobuf message: ChatMessage.text: invalid string value: data is not UTF-8 encoded");
  // The same byte ff that was refused as text is kept here, because the payload is raw bytes.
  auto env = decode_record<GossipEnvelope>(hex("1201ff"));
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->payload, Bytes{0xFF});
  // Overlong forms, surrogates and code points past U+10FFFF are refused too.
  for (const char* bad : {"3202c080", "3203eda080", "3204f4908080", "3202c3", "3201c3"}) {
    // In order: an overlong zero, the surrogate U+D800, U+110000, a length of two with one byte
    // left, and a two-byte character cut after its first byte.
    EXPECT_FALSE(decode_record<ChatMessage>(hex(bad)).has_value()) << bad;
  }
  auto ok = decode_record<ChatMessage>(hex("3204f09f9880"));
  ASSERT_TRUE(ok.has_value());
  // A valid four-byte character passes, so the checks above do not simply refuse long forms.
  EXPECT_EQ(ok->text, "\xF0\x9F\x98\x80");
}

TEST(ProtoEncodeTest, DoublesFollowTheDefaultRule) {
  ContentLike like;
  like.voter_score = -0.0;
  // Negative zero compares equal to zero, so it counts as the default and is left out; its sign is
  // lost on the wire.
  EXPECT_TRUE(encode(like).empty());
  like.voter_score = 0.5;
  // Key 29 is field 5 as a 64-bit value, followed by the double's eight bytes with the lowest
  // first.
  EXPECT_EQ(hex_encode(encode(like)), "29000000000000e03f");
  EXPECT_EQ(decode_record<ContentLike>(encode(like))->voter_score, 0.5);
  like.voter_score = std::numeric_limits<double>::quiet_NaN();
  auto nan = encode(like);
  // NaN is not equal to zero, so it is written: one key byte and eight of value. It is not equal
  // to itself either, hence isnan below.
  EXPECT_EQ(nan.size(), 9u);
  EXPECT_TRUE(std::isnan(decode_record<ContentLike>(nan)->voter_score));
}

TEST(ProtoEncodeTest, ErrorTexts) {
  RecordEncodeError e{12, 3};
  EXPECT_EQ(e.text(),
            "failed to encode Protobuf message; insufficient buffer capacity (required: 12, remaining: 3)");
  GossipEnvelope env{1, {}, {}, 0};
  // One byte for the key and one for the value 1; the three default fields add nothing.
  EXPECT_EQ(encoded_size(env), 2u);
}

TEST(ProtoEncodeTest, AppendsAfterExistingBytes) {
  Bytes out{0xAA};
  ASSERT_TRUE(encode_record(GossipEnvelope{1, {}, {}, 0}, out).has_value());
  // The encoder adds to the buffer and does not clear it, so a caller can place a prefix in front
  // of the record.
  EXPECT_EQ(hex_encode(out), "aa0801");
}

}  // namespace
}  // namespace qb::core::wire_gossip_test
