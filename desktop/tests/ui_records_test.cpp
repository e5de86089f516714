/*
 * Pins the exact JSON text that to_json produces for the UI records, so a change in key order,
 * spacing, number format or omitted keys fails a test. Most tests build a record in place, pass it
 * through json_of and compare the result with a literal; two also parse the output with
 * nlohmann::json to check that it reads back to the same values. The message tests start from
 * text_message and its literal kTextMessageJson, which have to be changed together. The tests
 * share no mutable state and can run in any order.
 */
#include "desktop/src/state/ui_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_map>

namespace qb::desktop::ui_records_test {
namespace {

// JSON has no spelling for NaN or infinity; these two feed the score test, which expects null in
// their place.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Works for any type with a to_json overload whose result has a text member, so records, vectors,
// optionals and maps all go through the same helper.
template <class T>
std::string json_of(const T& v) {
  return to_json(v).text;
}

// Baseline message with none of the six optional keys set. Fields not assigned here keep their
// defaults, which is where the empty strings, zeros and false values in kTextMessageJson come
// from. time_str is set by hand to match the timestamp, which falls at 22:13:20 UTC.
MessageView text_message() {
  MessageView m;
  m.id = "m1";
  m.group_id = "g1";
  m.sender_name = "Ana";
  m.sender_peer_id = "12D3KooWA";
  m.text = "hola";
  m.timestamp = 1700000000;
  m.time_str = "22:13";
  m.is_own = true;
  m.media_available = true;
  return m;
}

// Must end with the object's closing brace and nothing after it: a later test cuts off the last
// character to append one more key.
constexpr std::string_view kTextMessageJson =
    R"({"id":"m1","group_id":"g1","sender_name":"Ana","sender_peer_id":"12D3KooWA","text":"hola",)"
    R"("timestamp":1700000000,"time_str":"22:13","is_own":true,"media_cid":"","media_type":"",)"
    R"("media_filename":"","media_size":0,"media_width":0,"media_height":0,"media_available":true,)"
    R"("media_on_disk":false,"media_start_ready":false,"thumb_cid":""})";

TEST(MessageView, TextMessageHasNoMediaOrThreadKeys) {
  EXPECT_EQ(json_of(text_message()), kTextMessageJson);
  // The eighteen keys that are always written, and nothing else.
  EXPECT_EQ(nlohmann::json::parse(json_of(text_message())).size(), 18u);
}

TEST(MessageView, VideoWithEveryOptionalKeyWritesAllTwentyFourInOrder) {
  MessageView m = text_message();
  m.is_own = false;
  m.media_cid = std::string(64, 'a');
  m.media_type = "video/mp4";
  m.media_filename = "clip.mp4";
  // Larger than 4294967295, so a size narrowed to 32 bits on the way out would change the text.
  m.media_size = 5'000'000'000;
  m.media_width = 1920;
  m.media_height = 1080;
  m.media_start_ready = true;
  m.thumb_cid = std::string(64, 'b');
  // Four bytes are one full base64 group plus one byte over, so the result ends in two padding
  // signs: "foo" gives Zm9v and "b" gives Yg==.
  m.thumb_data_b64 = {'f', 'o', 'o', 'b'};
  m.hls_manifest = "#EXTM3U\n#EXT-X-VERSION:7\n";
  m.hls_init_cid = "init";
  m.hls_segment_cids = {"s0", "s1"};
  m.reply_to_id = "m0";
  m.reshare_of_msg_id = "m-1";
  // Inside the raw literals \n is a backslash and a letter, the JSON escape, while the manifest
  // assigned above holds real newline characters.
  const std::string expected =
      R"({"id":"m1","group_id":"g1","sender_name":"Ana","sender_peer_id":"12D3KooWA","text":"hola",)"
      R"("timestamp":1700000000,"time_str":"22:13","is_own":false,"media_cid":")" +
      std::string(64, 'a') +
      R"(","media_type":"video/mp4","media_filename":"clip.mp4","media_size":5000000000,"media_width":1920,)"
      R"("media_height":1080,"media_available":true,"media_on_disk":false,"media_start_ready":true,)"
      R"("thumb_cid":")" +
      std::string(64, 'b') +
      R"(","thumb_data_b64":"Zm9vYg==","hls_manifest":"#EXTM3U\n#EXT-X-VERSION:7\n","hls_init_cid":"init",)"
      R"("hls_segment_cids":["s0","s1"],"reply_to_id":"m0","reshare_of_msg_id":"m-1"})";
  EXPECT_EQ(json_of(m), expected);
}

TEST(MessageView, EachOptionalKeyAppearsAloneWhenOnlyItIsSet) {
  struct Case {
    const char* key;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(MessageView&);
    const char* value_json;
  };
  // The single byte 0xff encodes as /w==, which also pins that the slash is not escaped. A segment
  // list holding one empty string still counts as set and is written as [""].
  const Case cases[] = {
      {"thumb_data_b64", [](MessageView& m) { m.thumb_data_b64 = {0xff}; }, R"("/w==")"},
      {"hls_manifest", [](MessageView& m) { m.hls_manifest = "#EXTM3U"; }, R"("#EXTM3U")"},
      {"hls_init_cid", [](MessageView& m) { m.hls_init_cid = "i"; }, R"("i")"},
      {"hls_segment_cids", [](MessageView& m) { m.hls_segment_cids = {""}; }, R"([""])"},
      {"reply_to_id", [](MessageView& m) { m.reply_to_id = "r"; }, R"("r")"},
      {"reshare_of_msg_id", [](MessageView& m) { m.reshare_of_msg_id = "s"; }, R"("s")"},
  };
  // Drops the closing brace. This works for every case because the optional keys come after
  // thumb_cid, the last key that is always written.
  const std::string base(kTextMessageJson.substr(0, kTextMessageJson.size() - 1));
  for (const auto& c : cases) {
    MessageView m = text_message();
    c.set(m);
    EXPECT_EQ(json_of(m), base + ",\"" + c.key + "\":" + c.value_json + "}") << c.key;
  }
}

TEST(MessageView, EscapesTextAndKeepsAccentsAndNegativeTimes) {
  MessageView m = text_message();
  m.text = "dijo \"s\xc3\xad\" \\ fin\n\x1f";
  m.timestamp = -5;
  const std::string out = json_of(m);
  EXPECT_NE(out.find(R"("text":"dijo \"s)"
                     "\xc3\xad"
                     R"(\" \\ fin\n\u001f","timestamp":-5,)"),
            std::string::npos)
      << out;
  EXPECT_EQ(nlohmann::json::parse(out)["text"], m.text);
}

TEST(UiResults, NoRecordIsNullAndEmptyListsAndMapsAreEmpty) {
  EXPECT_EQ(json_of(std::optional<GroupListItem>{}), "null");
  EXPECT_EQ(json_of(std::vector<GroupListItem>{}), "[]");
  EXPECT_EQ(json_of(std::vector<MessageView>{}), "[]");
  EXPECT_EQ(json_of(std::unordered_map<std::string, HealthEntry>{}), "{}");
  EXPECT_EQ(json_of(std::unordered_map<std::string, MediaSourceInfo>{}), "{}");
  EXPECT_EQ(json_of(std::map<std::string, ModerationInfo>{}), "{}");
}

TEST(UiResults, MapsAndListsHoldWholeRecords) {
  // An ordered map fixes the order of the two entries, so the whole text can be compared; an
  // unordered_map would give no such guarantee.
  const std::map<std::string, MediaSourceInfo> sources{{"c1", {true}}, {"c2", {false}}};
  EXPECT_EQ(json_of(sources), R"({"c1":{"in_disk":true},"c2":{"in_disk":false}})");
  const std::vector<AlbumView> albums{{"a1", "Viaje", 10}, {"a2", "", -1}};
  EXPECT_EQ(json_of(albums),
            R"([{"id":"a1","name":"Viaje","created_at":10},{"id":"a2","name":"","created_at":-1}])");
  const std::optional<GroupListItem> found = GroupListItem{"g", "n", "d", 3, 4096, true, false};
  EXPECT_EQ(json_of(found),
            R"({"id":"g","name":"n","description":"d","message_count":3,"total_size":4096,"is_current":true,)"
            R"("is_creator":false})");
}

TEST(DirectoryRecords, TrendingAddsActivityAfterTheDirectoryKeys) {
  const DirectoryGroupView dir{"g", "Cine", "pelis", "Luis", -100, {"cine", "arte"}, 42, true};
  const std::string dir_json =
      R"({"id":"g","name":"Cine","description":"pelis","creator_name":"Luis","created_at":-100,)"
      R"("tags":["cine","arte"],"member_count":42,"is_joined":true})";
  EXPECT_EQ(json_of(dir), dir_json);
  const TrendingGroupView trending{"g", "Cine", "pelis", "Luis", -100, {"cine", "arte"}, 42, true, 9};
  // The expected text is the directory record's with its brace replaced by the extra key, so both
  // record types must keep the same keys in the same order.
  EXPECT_EQ(json_of(trending), dir_json.substr(0, dir_json.size() - 1) + R"(,"activity_score":9})");
  const std::string empty_json =
      R"({"id":"","name":"","description":"","creator_name":"","created_at":0,"tags":[],)"
      R"("member_count":0,"is_joined":false})";
  EXPECT_EQ(json_of(DirectoryGroupView{}), empty_json);

  // The total of 120 is written as given and is not derived from the two groups on the page.
  const RemoteGroupPage page{{dir, DirectoryGroupView{}}, 120, true, 50};
  EXPECT_EQ(json_of(page), R"({"groups":[)" + dir_json + "," + empty_json +
                               R"(],"total":120,"has_more":true,"hubra_page_size":50})");
  EXPECT_EQ(json_of(RemoteGroupPage{}), R"({"groups":[],"total":0,"has_more":false,"hubra_page_size":0})");
}

TEST(ScoreRecords, FloatsKeepAFractionAndNonFiniteBecomesNull) {
  // Whole-number doubles keep their fraction, 1.0 rather than 1, while the integer counts are
  // written without one.
  EXPECT_EQ(json_of(ModerationInfo{2, 1, 0.5, false, true, false, 1.0}),
            R"({"like_count":2,"report_count":1,"weighted_sum":0.5,"is_tombstoned":false,"user_liked":true,)"
            R"("user_reported":false,"weighted_like_sum":1.0})");
  // A non-finite score keeps its key and only the value turns into null.
  EXPECT_EQ(json_of(ModerationInfo{0, 0, kNaN, true, false, true, -kInf}),
            R"({"like_count":0,"report_count":0,"weighted_sum":null,"is_tombstoned":true,"user_liked":false,)"
            R"("user_reported":true,"weighted_like_sum":null})");
  EXPECT_EQ(json_of(GroupReputation{kInf, false, "blocked"}),
            R"({"my_score":null,"can_post_media":false,"rate_limit":"blocked"})");
  EXPECT_EQ(json_of(PeerReputation{0.25, 1.0, 3.0, 0.0, 7, 12.5, true}),
            R"({"group_score":0.25,"global_score":1.0,"likes_received":3.0,"reports_received":0.0,)"
            R"("media_sent":7,"days_active":12.5,"is_new_user":true})");
  EXPECT_EQ(json_of(PeerLookup{"12D3KooWB", "Eva", 0.75, true}),
            R"({"peer_id":"12D3KooWB","display_name":"Eva","global_score":0.75,"is_connected":true})");
}

TEST(MediaRecords, WriteTheirKeysInOrder) {
  // The first member owns its string because json_of returns a temporary; the second can be a view
  // because the literals live for the whole program. Among the cases, three bytes encode without
  // padding (aGkh), and empty data gives an empty string, not null.
  const std::pair<std::string, std::string_view> cases[] = {
      {json_of(SharedFileView{"c", "a.png", "image/png", 10, -3, "", true, "g"}),
       R"({"cid":"c","filename":"a.png","mime_type":"image/png","size":10,"added_at":-3,"album_id":"",)"
       R"("is_own":true,"group_id":"g"})"},
      {json_of(UploadProgress{"u1", "v.mp4", "video/mp4", 512, 2048, 100, 15, 25}),
       R"({"upload_id":"u1","filename":"v.mp4","mime_type":"video/mp4","bytes_sent":512,"bytes_total":2048,)"
       R"("speed_bps":100,"eta_secs":15,"pct":25})"},
      {json_of(std::vector<MediaGroupRef>{{"g1", "Uno", true}, {"g2", "Dos", false}}),
       R"([{"group_id":"g1","group_name":"Uno","is_joined":true},{"group_id":"g2","group_name":"Dos",)"
       R"("is_joined":false}])"},
      {json_of(MediaGroupCount{"g", "G", 12}), R"({"group_id":"g","group_name":"G","count":12})"},
      {json_of(MediaData{{'h', 'i', '!'}, "text/plain"}), R"({"data":"aGkh","mime_type":"text/plain"})"},
      {json_of(MediaData{{}, "image/jpeg"}), R"({"data":"","mime_type":"image/jpeg"})"},
      {json_of(HealthEntry{3, true, "Saludable", "#22c55e", 1}),
       R"({"replicas":3,"includes_self":true,"status":"Saludable","status_color":"#22c55e","hubra_count":1})"},
      {json_of(StorageBreakdown{300, 4, 2, {{"g1", "Uno", 200, 3}, {"g2", "Dos", 100, 1}}}),
       R"({"total_bytes":300,"total_files":4,"total_groups":2,"groups":[{"id":"g1","name":"Uno","bytes":200,)"
       R"("file_count":3},{"id":"g2","name":"Dos","bytes":100,"file_count":1}]})"},
      {json_of(StorageBreakdown{}), R"({"total_bytes":0,"total_files":0,"total_groups":0,"groups":[]})"},
  };
  for (const auto& [out, expected] : cases) EXPECT_EQ(out, expected);
}

TEST(UiResults, ListOfMessagesParsesBackToTheSameFields) {
  std::vector<MessageView> list;
  for (int i = 0; i < 3; ++i) {
    MessageView m = text_message();
    m.id = "m" + std::to_string(i);
    // Gives zero, one and two quote characters, so the round trip covers both empty text and
    // escaped text.
    m.text = std::string(i, '"');
    // Only the middle message gets a thumbnail, which shows that an optional key does not carry
    // over to its neighbours in the list.
    if (i == 1) m.thumb_data_b64 = Bytes(100, 0x7f);
    list.push_back(std::move(m));
  }
  const auto parsed = nlohmann::json::parse(json_of(list));
  // Stops the test on a wrong size, since indexing a const JSON array past its end is undefined.
  ASSERT_EQ(parsed.size(), 3u);
  std::set<std::string> with_thumb;
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(parsed[i]["id"], list[i].id);
    EXPECT_EQ(parsed[i]["text"], list[i].text);
    // The key has to be tested with contains first: operator[] on a const JSON object requires the
    // key to exist.
    if (parsed[i].contains("thumb_data_b64")) with_thumb.insert(parsed[i]["id"]);
  }
  EXPECT_EQ(with_thumb, std::set<std::string>{"m1"});
  // The expected value comes from base64_encode itself, so this checks that all 100 bytes reach
  // the output; the encoding proper is pinned by the literals in the earlier tests.
  EXPECT_EQ(parsed[1]["thumb_data_b64"], base64_encode(Bytes(100, 0x7f)));
}

}  // namespace
}  // namespace qb::desktop::ui_records_test
