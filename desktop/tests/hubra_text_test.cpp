// The text rules of hubra traffic: the base-address normaliser, the message page reader,
// the group-name reader, query encoding and the message check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "core/src/hubra/address.h"
#include "core/src/hubra/message_check.h"
#include "core/src/hubra/message_json.h"

namespace qb::desktop::hubra_text_test {
namespace {

using core::ChatMessage;
using namespace core::hubra;

// Two well-formed content ids: 64 lower-case hexadecimal characters, the second one ending in a
// digit.
const std::string kCidA(64, 'a');
const std::string kCidB = std::string(63, 'b') + "1";

TEST(HubraBase, OneFormForEveryWayOfWritingANode) {
  struct Case {
    std::string entry;
    std::string base;
  };
  // Surrounding blanks and trailing slashes go, the scheme is lowered, and a missing scheme
  // becomes http. A path such as /api stays. "https:/h" has a single slash, so it does not count
  // as having a scheme and gets one put in front.
  const std::vector<Case> cases = {
      {"host:8080/", "http://host:8080"},
      {"host:8080", "http://host:8080"},
      {"http://host:8080/", "http://host:8080"},
      {"http://host:8080///", "http://host:8080"},
      {"HTTPS://h//", "https://h"},
      {"HtTp://h:1", "http://h:1"},
      // A host that merely starts with "http" still gets its scheme.
      {"httpd.lan:8080", "http://httpd.lan:8080"},
      {"https:/h", "http://https:/h"},
      {"  10.0.0.1:9000/ ", "http://10.0.0.1:9000"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://h/api/", "http://h/api"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalise_hubra_base(c.entry), c.base) << c.entry;
  // Normalising twice changes nothing, so set members and list entries compare alike.
  for (const auto& c : cases) EXPECT_EQ(normalise_hubra_base(c.base), c.base) << c.entry;
}

TEST(HubraBase, MessageRequestsEncodeTheGroupId) {
  EXPECT_EQ(hubra_messages_url("http://h:1", "g1", 0), "http://h:1/messages?group_id=g1&after=0&limit=500");
  // Unencoded, this id would end at the ampersand and "b" would become a parameter of its own.
  EXPECT_EQ(hubra_messages_url("http://h:1", "a&b=c d", 1700000000),
            "http://h:1/messages?group_id=a%26b%3Dc%20d&after=1700000000&limit=500");
  // The URL builder adds its own slash before "messages", so it relies on a base without a
  // trailing one, as the normaliser gives it.
  EXPECT_EQ(hubra_messages_url(normalise_hubra_base("h:1/"), "x/y", 5),
            "http://h:1/messages?group_id=x%2Fy&after=5&limit=500");
}

TEST(HubraQuery, PercentEncoding) {
  // Letters, digits and these four marks are the unreserved characters of a URI and pass
  // unchanged.
  EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
  // Encoding works on bytes, not characters: the two UTF-8 bytes C3 B1 of one letter become two
  // escapes. A blank is written %20 and a plus sign %2B, so neither can be taken for the other.
  EXPECT_EQ(percent_encode(" /\xC3\xB1&?#%+"), "%20%2F%C3%B1%26%3F%23%25%2B");
  // The explicit length is needed because the zero byte would otherwise end the literal; it must
  // come out as %00 and not cut the text short.
  EXPECT_EQ(percent_encode(std::string("\0\xFF", 2)), "%00%FF");
  EXPECT_EQ(percent_encode(""), "");
}

// Separates a body that is not JSON from valid JSON without an array under "messages"; both fail
// as a whole and return no page.
TEST(HubraMessagesJson, WholeBodyErrors) {
  struct Case {
    std::string body;
    // Only the beginning is compared, because the JSON library's own wording follows the prefix.
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"", "JSON parse error: "},
      {"{\"messages\": [}", "JSON parse error: "},
      {"{\"messages\": []} x", "JSON parse error: "},
      {"[]", "No messages array found"},
      {"{}", "No messages array found"},
      {"{\"messages\": {}}", "No messages array found"},
      {"{\"messages\": null}", "No messages array found"},
  };
  for (const auto& c : cases) {
    auto r = parse_messages_json(c.body);
    // An assertion and not an expectation, since the next line reads the error, which exists only
    // when parsing failed.
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << c.body << ": " << r.error();
  }
  // White space around the document is accepted, unlike the stray "x" above, and an empty page is
  // a success.
  auto empty = parse_messages_json(" {\"messages\": []}\n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(HubraMessagesJson, EveryFieldWithItsAcceptedForm) {
  // The body mixes plain values with edge cases: hexadecimal in both cases, a width beyond 32
  // bits, empty list items, an unknown nested member and an element that is a bare number.
  const std::string body = R"({"messages": [{
      "id": "m1", "group_id": "g1", "sender_peer_id": "0A1b", "sender_name": "Ana",
      "timestamp": 1700000000, "reply_to_id": "r", "text": "hola", "media_cid": "c",
      "media_type": "image/png", "media_filename": "a.png", "media_size": 12, "media_width": 4294967297,
      "media_height": 7, "thumb_cid": "t", "thumb_data_b64": "AAEC", "hls_manifest": "#EXTM3U",
      "hls_init_cid": "i", "hls_segment_cids": "a,, b,", "reshare_of_msg_id": "orig", "other": [1, {"x": 2}]
    }, 5]})";
  auto r = parse_messages_json(body);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  const ChatMessage& m = (*r)[0];
  EXPECT_EQ(m.id, "m1");
  EXPECT_EQ(m.group_id, "g1");
  // Each pair of hexadecimal digits gives one byte, in either case: "0A1b" becomes 0A 1B.
  EXPECT_EQ(m.sender_peer_id, (Bytes{0x0A, 0x1B}));
  EXPECT_EQ(m.sender_name, "Ana");
  EXPECT_EQ(m.timestamp, 1700000000);
  // The body carries "r" here, but the reader does not take it over and the field stays empty.
  EXPECT_EQ(m.reply_to_id, "");
  EXPECT_EQ(m.text, "hola");
  EXPECT_EQ(m.media_cid, "c");
  EXPECT_EQ(m.media_type, "image/png");
  EXPECT_EQ(m.media_filename, "a.png");
  EXPECT_EQ(m.media_size, 12);
  // 4294967297 is 2^32 + 1; only the low 32 bits are kept, which leaves 1.
  EXPECT_EQ(m.media_width, 1u);
  EXPECT_EQ(m.media_height, 7u);
  EXPECT_EQ(m.thumb_cid, "t");
  EXPECT_EQ(m.thumb_data, (Bytes{0, 1, 2}));
  EXPECT_EQ(m.hls_manifest, "#EXTM3U");
  EXPECT_EQ(m.hls_init_cid, "i");
  // The text is split at commas and empty pieces are dropped, but blanks are not trimmed, hence "
  // b".
  EXPECT_EQ(m.hls_segment_cids, (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(m.reshare_of_msg_id, "orig");
  // An element that is not an object is kept with every field at its default.
  EXPECT_EQ((*r)[1], ChatMessage{});
}

// A bad field costs only itself: the page still parses, the message is kept and the field stays at
// its default.
TEST(HubraMessagesJson, FieldsOfTheWrongFormTakeTheirDefault) {
  struct Case {
    std::string member;
    ChatMessage expected;
  };
  // Builds the expected message from a default one, so that a case names just the field that
  // should differ.
  auto with = [](auto set) {
    ChatMessage m;
    set(m);
    return m;
  };
  // A timestamp may be negative, a size or width may not. 9223372036854775808 is one more than a
  // signed 64-bit integer holds, so it is refused and not wrapped. Hexadecimal of odd length or
  // with other letters gives no bytes at all.
  const std::vector<Case> cases = {
      {R"("timestamp": 1700000000.5)", {}},
      {R"("timestamp": -5)", with([](ChatMessage& m) { m.timestamp = -5; })},
      {R"("timestamp": "1700000000")", {}},
      {R"("timestamp": 9223372036854775808)", {}},
      {R"("media_size": -1)", {}},
      {R"("media_size": 1.5)", {}},
      {R"("media_width": -3)", {}},
      {R"("sender_peer_id": "0a1")", {}},
      {R"("sender_peer_id": "zz")", {}},
      {R"("sender_peer_id": "")", {}},
      {R"("id": 5)", {}},
      {R"("text": null)", {}},
      {R"("hls_segment_cids": ["a"])", {}},
      {R"("hls_segment_cids": ",,")", {}},
      // Base64 is strict: padding is required and white space refused.
      {R"("thumb_data_b64": "AAE")", {}},
      {R"("thumb_data_b64": "AA==AA==")", {}},
      {R"("thumb_data_b64": "AA E=")", {}},
      {R"("thumb_data_b64": "AAE-")", {}},
      {R"("thumb_data_b64": "AAE=")", with([](ChatMessage& m) {
         // Four characters with one padding sign carry two bytes; the same text without its
         // padding is refused above.
         m.thumb_data = {0, 1};
       })},
      {R"("thumb_data_b64": "+/8=")", with([](ChatMessage& m) {
         // Plus and slash belong to the standard Base64 alphabet; the minus of the URL variant is
         // refused above.
         m.thumb_data = {0xFB, 0xFF};
       })},
  };
  for (const auto& c : cases) {
    auto r = parse_messages_json("{\"messages\": [{" + c.member + "}]}");
    ASSERT_TRUE(r) << c.member << ": " << r.error();
    ASSERT_EQ(r->size(), 1u);
    // Comparing the whole message also shows that no other field was touched.
    EXPECT_EQ(r->front(), c.expected) << c.member;
  }
}

TEST(HubraNameField, OnlyAStringNameOfAnObject) {
  EXPECT_EQ(json_name_field(R"({"name": "Cine"})"), "Cine");
  // An empty name is still a name and comes back as an empty string; the absent value is kept for
  // a missing or non-string name, a body that is no object, or broken JSON.
  EXPECT_EQ(json_name_field(R"({"name": ""})"), "");
  EXPECT_EQ(json_name_field(R"({"name": 5})"), std::nullopt);
  EXPECT_EQ(json_name_field(R"([{"name": "x"}])"), std::nullopt);
  EXPECT_EQ(json_name_field(R"({"id": "g"})"), std::nullopt);
  EXPECT_EQ(json_name_field("{"), std::nullopt);
}

TEST(HubraMessageCheck, KeepsOnlyMessagesOfTheAskedGroupWithContentIds) {
  auto msg = [](auto set) {
    ChatMessage m;
    m.id = "m";
    // The ampersand makes sure the check compares the raw group id and not its encoded form.
    m.group_id = "g&1";
    set(m);
    return m;
  };
  struct Case {
    std::string what;
    ChatMessage message;
    bool kept;
  };
  // CIDs may be absent, but one that is present needs exactly 64 lower-case hexadecimal
  // characters: the short one has 63, the bad init one 65. One bad segment refuses the whole
  // message.
  const std::vector<Case> cases = {
      {"plain text", msg([](ChatMessage&) {}), true},
      {"every CID well formed", msg([](ChatMessage& m) {
         m.media_cid = kCidA;
         m.thumb_cid = kCidB;
         m.hls_init_cid = kCidA;
         m.hls_segment_cids = {kCidA, kCidB};
       }),
       true},
      {"empty id", msg([](ChatMessage& m) { m.id.clear(); }), false},
      {"another group", msg([](ChatMessage& m) { m.group_id = "g"; }), false},
      {"no group", msg([](ChatMessage& m) { m.group_id.clear(); }), false},
      {"upper-case media CID", msg([](ChatMessage& m) { m.media_cid = std::string(64, 'A'); }), false},
      {"path as media CID", msg([](ChatMessage& m) { m.media_cid = "../../etc/passwd"; }), false},
      {"short thumbnail CID", msg([](ChatMessage& m) { m.thumb_cid = kCidA.substr(1); }), false},
      {"bad init CID", msg([](ChatMessage& m) { m.hls_init_cid = kCidA + "0"; }), false},
      {"one bad segment", msg([](ChatMessage& m) {
         m.hls_segment_cids = {kCidA, "x"};
       }),
       false},
  };
  std::vector<ChatMessage> page;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    EXPECT_EQ(is_acceptable_hubra_message(c.message, "g&1"), c.kept) << c.what;
    ChatMessage m = c.message;
    // The label travels in the text, because the ids are nearly all the same and could not tell
    // which messages survived.
    m.text = c.what;
    page.push_back(m);
    if (c.kept) expected.push_back(c.what);
  }
  std::vector<std::string> kept;
  for (const auto& m : keep_acceptable_hubra_messages(page, "g&1")) kept.push_back(m.text);
  // The filter agrees with the single check and keeps the order. Both survivors have the id "m",
  // so it does not drop duplicates.
  EXPECT_EQ(kept, expected);
  // Nothing belongs to an empty asked group.
  EXPECT_FALSE(is_acceptable_hubra_message(msg([](ChatMessage& m) { m.group_id.clear(); }), ""));
}

}  // namespace
}  // namespace qb::desktop::hubra_text_test
