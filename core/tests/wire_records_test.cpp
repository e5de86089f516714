// The payload records of gossip and the frame lists of the sync responses.
#include <gtest/gtest.h>

#include "base/src/encoding.h"
#include "core/src/wire/frames.h"
#include "core/src/wire/gossip.h"
#include "core/src/wire/signed_texts.h"

namespace qb::core::wire_records_test {
namespace {

// Pins the exact wire bytes of the payload records and of the length-prefixed frame lists, so that
// a changed field number, order or type shows up as different hex. The record tests fill a record,
// run it through encode, compare the hex, then decode the bytes and compare with ==. Malformed or
// foreign input is written as hex literals and goes straight to the decoder. Later tests check how
// many records fit a byte cap and the text that gets signed. hex dereferences its result
// unchecked, so its argument has to be valid hex.
Bytes hex(std::string_view h) { return *hex_decode(h); }

// EXPECT rather than ASSERT, because ASSERT returns without a value and would not compile here.
// After a failed encode the caller gets whatever is in out.
template <class R>
Bytes encode(const R& rec) {
  Bytes out;
  EXPECT_TRUE(encode_record(rec, out).has_value());
  return out;
}

// Gives all nineteen fields a value other than the default. A default writes nothing, so a codec
// that lost such a field would still pass the round trip.
ChatMessage full_message() {
  ChatMessage m;
  m.id = "0b8e7c1e-0a4f-4e4b-9a51-1f0c3b1e2d3c";
  m.group_id = "g";
  m.sender_peer_id = {0x00, 0x24, 0x08, 0x01};
  m.sender_name = "Ana";
  m.timestamp = 1700000000;
  m.text = "hola";
  m.reply_to_id = "r";
  m.media_cid = std::string(64, 'a');
  m.media_type = "video/mp4";
  m.media_filename = "v.mp4";
  m.media_size = 123456789;
  m.media_width = 1920;
  m.media_height = 1080;
  m.thumb_cid = std::string(64, 'b');
  m.thumb_data = {0xFF, 0xD8, 0xFF};
  m.hls_manifest = "#EXTM3U\n";
  m.hls_init_cid = "i";
  m.hls_segment_cids = {"s1", "", "s3"};
  m.reshare_of_msg_id = "o";
  return m;
}

// A key is the field number times eight plus the wire type: 0a is field 1, length-delimited
// (1*8+2), and 28 is field 5, varint (5*8+0). Fields left at their defaults add no bytes, not even
// a zero length.
TEST(ChatMessageTest, TextOnlyMessageWritesOnlyItsFields) {
  ChatMessage m;
  m.id = "i";
  m.group_id = "g";
  m.sender_peer_id = {1};
  m.sender_name = "n";
  m.timestamp = 5;
  m.text = "t";
  EXPECT_EQ(hex_encode(encode(m)),
            "0a0169120167"
            "1a0101"
            "22016e"
            "2805"
            "320174");
  m.reply_to_id = "r";
  EXPECT_EQ(hex_encode(encode(m)),
            "0a0169120167"
            "1a0101"
            "22016e"
            "2805"
            "320174"
            "3a0172");
}

// From field 16 on the key needs two varint bytes: 16*8+2 = 130, written as 82 01.
TEST(ChatMessageTest, EveryFieldRoundTripsWithTwoByteKeysInOrder) {
  auto m = full_message();
  auto bytes = encode(m);
  auto back = decode_record<ChatMessage>(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, m);
  // Fields 16 to 19: 82 01, 8a 01, 92 01 once per segment (the empty one too), 9a 01.
  std::string h = hex_encode(bytes);
  // The search runs over hex digits and takes the first hit, so no earlier field of this message
  // may contain 8201. Were the key missing, substr would throw on npos.
  auto tail = h.substr(h.find("8201"));
  EXPECT_EQ(tail,
            "8201"
            "08" +
                hex_encode(to_bytes("#EXTM3U\n")) +
                "8a010169"
                "92010273"
                "31"
                "920100"
                "92010273"
                "33"
                "9a01016f");
}

TEST(ChatMessageTest, ThirtyTwoBitFields) {
  ChatMessage m;
  m.media_width = 4294967295u;
  EXPECT_EQ(hex_encode(encode(m)), "60ffffffff0f");
  // A wider varint keeps its low 32 bits.
  auto wide = decode_record<ChatMessage>(hex("6081808080f001"));
  ASSERT_TRUE(wide.has_value());
  // The six value bytes hold 1 + (0x70 << 28) + (1 << 35) = 0xF00000001, whose low 32 bits are 1.
  EXPECT_EQ(wide->media_width, 1u);
}

TEST(ChatMessageTest, ForeignFieldAndWrongWireType) {
  // a001 is the key of field 20 as varint (20*8 = 160), unknown to the record. Its value 01 has to
  // be consumed too, or the id behind it would be read out of step.
  auto skipped =
      decode_record<ChatMessage>(hex("a00101"
                                     "0a0169"));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_EQ(skipped->id, "i");
  // 5a is field 11 with wire type 2, while media_size is a varint. A known field of the wrong type
  // is refused, not skipped like an unknown one.
  auto bad = decode_record<ChatMessage>(hex("5a00"));
  ASSERT_FALSE(bad.has_value());
  ASSERT_EQ(bad.error().context.size(), 1u);
  EXPECT_EQ(bad.error().context[0], (std::pair<std::string, std::string>{"ChatMessage", "media_size"}));
  EXPECT_EQ(bad.error().text(),
            "failed to decode Protobuf message: ChatMessage.media_size: invalid wire type: LengthDelimited "
            "(expected Varint)");
}

TEST(GroupTest, NewGroupEncoding) {
  Group g;
  g.id = "ab";
  g.name = "Club";
  g.creator_peer_id = {7};
  g.created_at = 1;
  g.topic_ids = {"qlbm3/group/ab"};
  g.tags = {"x", "", "y"};
  g.member_count = 1;
  g.creator_name = "c";
  auto bytes = encode(g);
  EXPECT_EQ(hex_encode(bytes),
            "0a026162"
            "1204436c7562"
            "2a0107"
            "3001"
            "3a0e" +
                hex_encode(to_bytes("qlbm3/group/ab")) +
                "420178"
                "4200"
                "420179"
                "4801"
                "520163");
  auto back = decode_record<Group>(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, g);
}

TEST(ModerationRecordsTest, LikeAndReportVectors) {
  ContentLike like;
  // A score of 0.0 is the default and is left out, so the bytes hold the timestamp alone (6*8 =
  // 0x30) and the decoder supplies the zero.
  like.voter_score = 0.0;
  like.timestamp = 3;
  EXPECT_EQ(hex_encode(encode(like)), "3003");
  EXPECT_EQ(decode_record<ContentLike>(hex("3003"))->voter_score, 0.0);

  ContentReport report;
  report.id = "r";
  report.signature = Bytes(64, 0x11);
  // A double is eight little-endian bytes behind a key of wire type 1: 5*8+1 = 0x29, and 1.0 is
  // 0x3FF0000000000000, so f0 3f comes last.
  report.reporter_score = 1.0;
  auto bytes = encode(report);
  EXPECT_EQ(hex_encode(bytes),
            "0a0172"
            "29000000000000f03f"
            "4240" +
                std::string(128, '1'));
  EXPECT_EQ(*decode_record<ContentReport>(bytes), report);
}

TEST(ModerationRecordsTest, TombstoneFailures) {
  auto as_varint = decode_record<ContentTombstone>(hex("1801"));
  ASSERT_FALSE(as_varint.has_value());
  EXPECT_EQ(as_varint.error().context[0].second, "weighted_report_sum");
  EXPECT_EQ(as_varint.error().context[0].first, "ContentTombstone");
  // Key 19 with seven bytes behind it, one short of a double.
  auto short_double = decode_record<ContentTombstone>(hex("1900000000000000"));
  ASSERT_FALSE(short_double.has_value());
  EXPECT_EQ(short_double.error().description, "buffer underflow");
  ContentTombstone t{"m", "g", 3.5, 99};
  EXPECT_EQ(*decode_record<ContentTombstone>(encode(t)), t);
}

TEST(ModerationRecordsTest, SignalsRoundTrip) {
  DeleteGroupSignal dg{"g", {1, 2}, 10, {}};
  EXPECT_EQ(hex_encode(encode(dg)),
            "0a0167"
            "12020102"
            "180a");
  EXPECT_EQ(*decode_record<DeleteGroupSignal>(encode(dg)), dg);
  DeleteMediaSignal dm{"m", "g", "c", {5}, 6, {7}};
  EXPECT_EQ(hex_encode(encode(dm)),
            "0a016d"
            "120167"
            "1a0163"
            "220105"
            "2806"
            "320107");
  EXPECT_EQ(*decode_record<DeleteMediaSignal>(encode(dm)), dm);
}

TEST(NetworkStatsTest, DecodesListsAndWideSchemaVersion) {
  auto empty_id = decode_record<NetworkStats>(hex("0805"));
  ASSERT_TRUE(empty_id.has_value());
  EXPECT_TRUE(empty_id->hubra_id.empty());
  EXPECT_EQ(empty_id->total_groups, 5u);

  // The keys come in the order 5, 9, 8, 3, which the decoder accepts. Schema version 82 80 80 80
  // f0 01 is 0xF00000002, cut to its low 32 bits, 2; ten varint bytes with all 64 bits set give
  // -1.
  auto stats =
      decode_record<NetworkStats>(hex("2a01612a01622a0163"
                                      "4a0170"
                                      "4082808080f001"
                                      "18ffffffffffffffffff01"));
  ASSERT_TRUE(stats.has_value()) << stats.error().text();
  EXPECT_EQ(stats->group_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(stats->client_peer_ids, (std::vector<std::string>{"p"}));
  EXPECT_EQ(stats->schema_version, 2);
  EXPECT_EQ(stats->timestamp, -1);

  auto bad = decode_record<NetworkStats>(hex("2201ff"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(
      bad.error().text(),
      "failed to decode Protobuf message: NetworkStats.hubra_id: invalid string value: data is not UTF-8 "
      "encoded");
}

TEST(FramesTest, RoundTripAndSkipBadFrames) {
  std::vector<ContentLike> likes(3);
  likes[0].id = "a";
  likes[1].id = "b";
  likes[2].id = "c";
  // A frame is a four-byte big-endian length and then the record. There is no count and no end
  // mark, so the list ends where its bytes end.
  auto blob = encode_frames(likes);
  EXPECT_EQ(blob.taken, 3u);
  EXPECT_EQ(hex_encode(blob.data),
            "000000030a0161"
            "000000030a0162"
            "000000030a0163");
  EXPECT_EQ(decode_frames(blob.data), likes);

  // A bad middle frame is skipped; a length past the end stops the list.
  auto data =
      hex("000000030a0161"
          "0000000100"
          "00000000"
          "000000030a0163"
          "0000000a0a");
  // The bad frame is 00000001 00: its length is right, but key 0 means field number 0, which
  // Protobuf forbids, and the length still leads to the next frame. The last frame promises ten
  // bytes and has one, so no next start can be found.
  auto got = decode_frames(data);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[1].id, "");  // the empty frame is a valid default record
  EXPECT_EQ(got[2].id, "c");
  EXPECT_TRUE(decode_frames(hex("000000")).empty());
}

TEST(FramesTest, CapsLikeTheSyncServerNeeds) {
  std::vector<ChatMessage> msgs(3);
  for (auto& m : msgs) m.text = std::string(100, 'x');  // 102 bytes each, 106 with its frame length
  // 212 is exactly 2*106, so a list may fill the cap to the last byte.
  EXPECT_EQ(encode_messages_blob(msgs, 212).taken, 2u);
  EXPECT_EQ(encode_messages_blob(msgs, 211).taken, 1u);
  EXPECT_TRUE(encode_messages_blob(msgs, 212).skipped.empty());
  // A message larger than the cap alone is skipped wherever it stands, so that the answer
  // stays within what the asker reads and paging gets past it.
  auto none = encode_messages_blob(msgs, 10);
  // taken counts the records dealt with, skipped ones included, so a caller can advance by it even
  // when data is empty.
  EXPECT_EQ(none.taken, 3u);
  EXPECT_EQ(none.skipped, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(none.data.empty());
  std::vector<ChatMessage> mixed(4);
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i].id = "m" + std::to_string(i);
  mixed[0].text = std::string(300, 'x');
  mixed[2].text = std::string(300, 'x');
  // m0 and m2 need 311 bytes each with their frame length and exceed 212 alone; m1 and m3 need 8
  // each and are still written.
  auto past = encode_messages_blob(mixed, 212);
  EXPECT_EQ(past.taken, 4u);
  EXPECT_EQ(past.skipped, (std::vector<std::size_t>{0, 2}));
  auto kept = decode_messages_blob(past.data);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, "m1");
  EXPECT_EQ(kept[1].id, "m3");

  // Likes, reports and groups never exceed the cap the peer's reader enforces.
  std::vector<ContentReport> reports(3);
  for (auto& r : reports) r.reason = std::string(100, 'x');
  // Reports are not skipped: one that does not fit ends the list, so cap 10 gives 0 taken where
  // the messages gave 3.
  EXPECT_EQ(encode_reports_blob(reports, 211).taken, 1u);
  EXPECT_EQ(encode_reports_blob(reports, 10).taken, 0u);
  EXPECT_TRUE(encode_reports_blob(reports, 10).data.empty());
  std::vector<Group> groups(2);
  groups[1].name = "n";
  auto g = encode_groups_blob(groups);
  EXPECT_EQ(g.taken, 2u);
  EXPECT_EQ(decode_groups_blob(g.data), groups);
  EXPECT_EQ(decode_reports_blob(encode_reports_blob(reports).data), reports);
}

// The frame-list rules every reader and writer shares, kind by kind.
TEST(FramesTest, ReadersTakeWhatWholeFramesHold) {
  struct Case {
    const char* what;
    std::string data_hex;
    std::vector<std::string> ids;  // of the groups read
  };
  // The rows suit all four record types read below: 0a0161 sets string field 1, the id in each of
  // them, and ffff is an unfinished key varint.
  const std::vector<Case> cases = {
      {"empty input", "", {}},
      {"one byte", "00", {}},
      {"three bytes", "000000", {}},
      {"a zero-length frame is a default record", "00000000", {""}},
      {"a bad middle frame is dropped",
       "000000030a0161"
       "00000002ffff"
       "000000030a0163",
       {"a", "c"}},
      {"a length past the end ends the list",
       "000000030a0161"
       "000000050a0162",
       {"a"}},
      {"one to three bytes left over are ignored",
       "000000030a0161"
       "0000",
       {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes data = c.data_hex.empty() ? Bytes{} : hex(c.data_hex);
    std::vector<std::string> ids;
    for (const auto& g : decode_groups_blob(data)) ids.push_back(g.id);
    EXPECT_EQ(ids, c.ids);
    // The same frames read as messages, likes and reports keep the same shape.
    EXPECT_EQ(decode_messages_blob(data).size(), c.ids.size());
    EXPECT_EQ(decode_frames(data).size(), c.ids.size());
    EXPECT_EQ(decode_reports_blob(data).size(), c.ids.size());
  }
}

TEST(FramesTest, MessageBudgetOfASyncAnswer) {
  auto sized = [](std::size_t text_bytes) {
    ChatMessage m;
    m.id = "m";
    m.text = std::string(text_bytes, 'x');
    return m;
  };
  const std::size_t mib = 1024 * 1024;
  // One message larger than the budget is passed over (no answer could carry it), so that
  // paging gets past it.
  const std::vector<ChatMessage> big = {sized(5 * mib)};
  auto alone = encode_messages_blob(big, kSyncMessagesCap);
  EXPECT_EQ(alone.taken, 1u);
  EXPECT_TRUE(alone.data.empty());
  EXPECT_EQ(alone.skipped, std::vector<std::size_t>{0});
  // Two of 3 MiB: only the first fits.
  const std::vector<ChatMessage> two = {sized(3 * mib), sized(3 * mib)};
  auto first = encode_messages_blob(two, kSyncMessagesCap);
  // The second message would fit an answer of its own, so it is not passed over; taken stops at 1
  // and the next page can start with it.
  EXPECT_EQ(first.taken, 1u);
  EXPECT_EQ(decode_messages_blob(first.data).size(), 1u);
  // Nothing to write: zero bytes and none included, for every kind.
  auto none = encode_messages_blob(std::vector<ChatMessage>{}, kSyncMessagesCap);
  EXPECT_TRUE(none.data.empty());
  EXPECT_EQ(none.taken, 0u);
  EXPECT_TRUE(encode_frames(std::vector<ContentLike>{}).data.empty());
  EXPECT_TRUE(encode_reports_blob(std::vector<ContentReport>{}).data.empty());
  EXPECT_TRUE(encode_groups_blob(std::vector<Group>{}).data.empty());
  // Each frame is the big-endian length and the record's own encoding, nothing else.
  ChatMessage m;
  m.id = "a";
  const Bytes record = encode(m);
  auto one = encode_messages_blob(std::vector<ChatMessage>{m}, kSyncMessagesCap);
  ASSERT_EQ(one.data.size(), 4 + record.size());
  EXPECT_EQ(hex_encode(ByteSpan(one.data).first(4)), "00000003");
  EXPECT_EQ(Bytes(one.data.begin() + 4, one.data.end()), record);
}

// The peer id comes from the argument, not from the byte form in the record, here {1} or empty.
// Signer and verifier need the same string to the byte, so order, colons and decimal timestamp are
// fixed here.
TEST(SignedTextsTest, ColonJoinedWithThePeerIdInTextForm) {
  std::string peer = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";
  DeleteMediaSignal dm{"m1", "g1", std::string(64, 'c'), {1}, 1700000000, {}};
  // The media CID is not signed; the sender's peer id is.
  EXPECT_EQ(delete_media_signed_text(dm, peer), "delete_media:m1:g1:" + peer + ":1700000000");
  EXPECT_EQ(delete_group_signed_text({"g1", {1}, -3, {}}, peer), "delete_group:g1:" + peer + ":-3");
  ContentLike like{"l", "m1", "g1", {}, 0.5, 12, {}};
  // The like's own id and its score stay out of the text, and so do the report's id, score and
  // reason below.
  EXPECT_EQ(like_signed_text(like, peer), "like:m1:g1:" + peer + ":12");
  ContentReport report{"r", "m1", "g1", {}, 0.5, "spam", 13, {}};
  EXPECT_EQ(report_signed_text(report, peer), "report:m1:g1:" + peer + ":13");
}

}  // namespace
}  // namespace qb::core::wire_records_test
