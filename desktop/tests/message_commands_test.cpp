/*
 * Calls the message commands by name with JSON arguments and compares what they answer with what
 * reaches the store, the recorded network commands, a local HTTP server and the log. The sending
 * tests follow one message through its answer, stored row, gossip envelope and push, which must
 * all agree. The paging and gallery tests write rows straight into the store and compare the order
 * and limits of the lists that come back. Store failures are provoked with SQL on the messages
 * table, and the expected error text is taken from a direct store call. Log lines count only from
 * the mark that SetUp records.
 */
#include "desktop/src/commands/messages/message_commands.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "base/src/uuid.h"
#include "core/src/wire/gossip.h"
#include "desktop/testing/http_fixture_server.h"
#include "desktop/tests/command_fixture.h"
#include "desktop/tests/zone_scope.h"

namespace qb::desktop::message_commands_test {
namespace {

namespace fs = std::filesystem;
using core::fixture::kNow;
using core::fixture::log_count_since;
using core::fixture::log_text;
using nlohmann::ordered_json;
using testing::Answer;
using testing::FixtureResponse;
using testing::HttpFixtureServer;
using testing::json_string;

using testing::ZoneScope;

// The third group must start with 4, the version, and the fourth with 8, 9, a or b, the variant.
// Upper-case digits do not match.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// The keys a plain text message carries, in order; reply_to_id follows only when set.
const std::vector<std::string> kTextMessageKeys = {"id",
                                                   "group_id",
                                                   "sender_name",
                                                   "sender_peer_id",
                                                   "text",
                                                   "timestamp",
                                                   "time_str",
                                                   "is_own",
                                                   "media_cid",
                                                   "media_type",
                                                   "media_filename",
                                                   "media_size",
                                                   "media_width",
                                                   "media_height",
                                                   "media_available",
                                                   "media_on_disk",
                                                   "media_start_ready",
                                                   "thumb_cid"};

// ordered_json keeps keys in the order they were written, so comparing this list also fixes the
// order of the fields.
std::vector<std::string> keys_of(const ordered_json& o) {
  std::vector<std::string> out;
  for (const auto& item : o.items()) out.push_back(item.key());
  return out;
}

// Has the shape of a content id but is not the hash of any file the tests write.
std::string cid_of(char c) { return std::string(64, c); }

struct MessageCommandsTest : testing::CommandTest {
  // Length of the log text at the start of the test; logged() counts only what comes after it.
  std::size_t log_mark = 0;

  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_TRUE(core::fixture::log_file());
    // Taken after the base SetUp, so lines written while the fixture is prepared are not counted.
    log_mark = log_text().size();
  }

  int logged(std::string_view needle) { return log_count_since(log_mark, needle); }

  // The answer's JSON; an error answer fails the test and gives null.
  ordered_json ok_json(const Answer& a) {
    EXPECT_TRUE(a.ok) << a.text;
    // Error answers carry plain text, and parsing that as JSON would throw.
    if (!a.ok) return nullptr;
    return ordered_json::parse(a.text);
  }

  // Keeps the order of the answer, because the paging tests compare order as well as content. An
  // answer that is not an array fails the test and gives an empty list.
  std::vector<std::string> ids_of(const Answer& a) {
    std::vector<std::string> out;
    const auto page = ok_json(a);
    EXPECT_TRUE(page.is_array()) << a.text;
    if (!page.is_array()) return out;
    for (const auto& v : page) out.push_back(v["id"].get<std::string>());
    return out;
  }

  // Writes to the store directly and not through send_message, so the test chooses the id and time
  // and nothing is published.
  void put(const std::string& group, const std::string& id, std::int64_t ts) {
    core::fixture::ok(store->upsert_message(core::fixture::msg(group, id, ts)));
  }
  void put(const core::ChatMessage& m) { core::fixture::ok(store->upsert_message(m)); }

  std::vector<core::ChatMessage> stored(const std::string& group) {
    // A limit of -1 is used to read the whole group; the callers search or count all of its rows.
    return core::fixture::ok(store->get_recent_messages(group, -1));
  }

  // reply is a raw piece of JSON that begins with its own comma, such as ,"replyToId":null. This
  // lets a test tell a missing field from one that is null or empty.
  std::string send_args(const std::string& group, const std::string& text, const std::string& reply = "") {
    return "{\"groupId\":" + json_string(group) + ",\"text\":" + json_string(text) + reply + "}";
  }

  // Runs the io until the fake hubra has seen `n` requests; false after a generous bound,
  // so a push that never comes fails the test instead of hanging it.
  bool run_until_requests(const HttpFixtureServer& server, std::size_t n) {
    // 3000 turns of at most 10 ms bound the wait at about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      if (server.requests().size() >= n) return true;
      // An io context that ran out of work stays stopped, and run_for would return at once without
      // this call.
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
    // One more look, because the last turn of the loop may have brought the request in.
    return server.requests().size() >= n;
  }
};

// ---- send_message

TEST_F(MessageCommandsTest, SendStoresPublishesAndAnswersTheSameMessage) {
  {
    // The lock ends with this block, before the command is called and needs the profile for the
    // sender name.
    auto profile = state->profile->try_lock();
    ASSERT_TRUE(profile);
    (**profile).display_name = "Lucía";
  }
  // A reply field that is missing, null or empty gives the same message without a reply. A reply
  // id that matches no stored message, or a group never joined, is taken as given and not refused.
  struct Case {
    const char* what;
    std::string group;
    std::string text;
    std::string reply_arg;  // appended to the arguments
    std::string want_reply;
  } cases[] = {
      {"plain", "g1", "hola", "", ""},
      {"empty text", "g1", "", "", ""},
      {"reply", "g1", "sí, claro", ",\"replyToId\":\"m-1\"", "m-1"},
      {"reply null", "g1", "x", ",\"replyToId\":null", ""},
      {"reply empty", "g1", "y", ",\"replyToId\":\"\"", ""},
      {"reply to nothing known", "g1", "z", ",\"replyToId\":\"no-such-message\"", "no-such-message"},
      {"unknown group", "never-joined ñ", "hola", "", ""},
  };
  // Kept across all cases, so an id used twice by different sends is noticed.
  std::set<std::string> ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier cases have already added entries, so the publication is counted relative to this.
    const auto before = sent.size();
    const auto view = ok_json(call("send_message", send_args(c.group, c.text, c.reply_arg)));
    ASSERT_TRUE(view.is_object());

    // The answer: this node's own text message, not yet offered as media.
    auto want_keys = kTextMessageKeys;
    // The reply key comes last, after all the others, and is left out entirely when there is no
    // reply.
    if (!c.want_reply.empty()) want_keys.push_back("reply_to_id");
    EXPECT_EQ(keys_of(view), want_keys);
    const std::string id = view["id"];
    EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
    EXPECT_TRUE(ids.insert(id).second) << "repeated id " << id;
    EXPECT_EQ(view["group_id"], c.group);
    EXPECT_EQ(view["sender_name"], "Lucía");
    EXPECT_EQ(view["sender_peer_id"], self.to_base58());
    EXPECT_EQ(view["text"], c.text);
    EXPECT_EQ(view["timestamp"], kNow);
    EXPECT_EQ(view["is_own"], true);
    EXPECT_EQ(view["media_available"], false);
    EXPECT_EQ(view["media_on_disk"], false);
    EXPECT_EQ(view["media_start_ready"], false);
    EXPECT_EQ(view["media_size"], 0);
    EXPECT_EQ(view["media_cid"], "");
    if (!c.want_reply.empty()) {
      EXPECT_EQ(view["reply_to_id"], c.want_reply);
    }

    // The stored row.
    core::ChatMessage want;
    want.id = id;
    want.group_id = c.group;
    want.sender_peer_id = self.to_bytes();
    want.sender_name = "Lucía";
    want.timestamp = kNow;
    want.text = c.text;
    want.reply_to_id = c.want_reply;
    bool found = false;
    for (const auto& m : stored(c.group)) {
      // Several cases write to g1, so the row is found by its id and not by its position.
      if (m.id != id) continue;
      found = true;
      EXPECT_EQ(m, want);
    }
    EXPECT_TRUE(found);

    // One publication, on the group's topic, carrying exactly that record.
    ASSERT_EQ(sent.size(), before + 1);
    const auto& pub = sent.back();
    EXPECT_EQ(pub.kind, "publish");
    EXPECT_EQ(pub.key, "qlbm3/group/" + c.group);
    // The published bytes are a record inside a record: the envelope names the sender and time,
    // and its payload decodes to the chat message.
    auto envelope = core::decode_record<core::GossipEnvelope>(pub.data);
    ASSERT_TRUE(envelope);
    EXPECT_EQ(envelope->envelope_type, 0);
    EXPECT_EQ(envelope->sender_peer_id, self.to_bytes());
    EXPECT_EQ(envelope->timestamp, kNow);
    auto carried = core::decode_record<core::ChatMessage>(envelope->payload);
    ASSERT_TRUE(carried);
    EXPECT_EQ(*carried, want);
  }
  // The command writes no log line of its own and emits nothing.
  EXPECT_EQ(logged("[CMD]"), 0);
  EXPECT_TRUE(host.events.empty());
}

TEST_F(MessageCommandsTest, TheTimestampIsTheWholeSecondAndTheTimeTextIsLocal) {
  // POSIX zone strings count the offset westwards, so CET-1 is one hour ahead of UTC and 22:13
  // becomes 23:13.
  ZoneScope zone("CET-1");
  // Half a second past kNow still belongs to kNow; kNow is 22:13:20 UTC.
  clock.advance(std::chrono::milliseconds(500));
  const auto first = ok_json(call("send_message", send_args("g", "a")));
  EXPECT_EQ(first["timestamp"], kNow);
  EXPECT_EQ(first["time_str"], "23:13");
  // Two messages of one second: one timestamp, two ids, listed in the order they were sent.
  const auto second = ok_json(call("send_message", send_args("g", "b")));
  EXPECT_EQ(second["timestamp"], kNow);
  EXPECT_NE(second["id"], first["id"]);
  // The ids are random, so a list sorted by id would match this order only by chance.
  const std::vector<std::string> want = {first["id"].get<std::string>(), second["id"].get<std::string>()};
  EXPECT_EQ(ids_of(call("get_messages", R"({"groupId":"g"})")), want);
}

// Storing the message must not depend on the network. The answer and the page look as usual, and
// the failed publication shows only in the log.
TEST_F(MessageCommandsTest, WithTheNetworkTaskGoneTheMessageIsStillStoredAndAnswered) {
  respond = nullptr;
  drop_network();
  const auto view = ok_json(call("send_message", send_args("g", "offline")));
  EXPECT_EQ(view["text"], "offline");
  EXPECT_EQ(view["is_own"], true);
  EXPECT_TRUE(sent.empty());
  const auto page = ok_json(call("get_messages", R"({"groupId":"g"})"));
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0]["id"], view["id"]);
  EXPECT_EQ(page[0]["text"], "offline");
  // Exactly one line, so the publication was tried once and not repeated.
  EXPECT_EQ(logged("[NET] Publish dropped (channel full)"), 1);
}

TEST_F(MessageCommandsTest, MissingOrMistypedArgumentsStoreNothing) {
  // Each entry lacks a required field or has one of the wrong type. A number as replyToId is an
  // error, unlike null, which the sending test accepts.
  const char* bad[] = {
      R"({"text":"x"})",
      R"({"groupId":"g"})",
      R"({"groupId":7,"text":"x"})",
      R"({"groupId":"g","text":["x"]})",
      R"({"groupId":"g","text":"x","replyToId":5})",
  };
  for (const char* args : bad) {
    const auto a = call("send_message", args);
    EXPECT_FALSE(a.ok) << args;
  }
  // Arguments are rejected before any effect, so neither the store nor the network has seen a
  // message.
  EXPECT_TRUE(stored("g").empty());
  EXPECT_TRUE(sent.empty());
}

TEST_F(MessageCommandsTest, TheEnvelopeReachesTheKnownHubraNode) {
  HttpFixtureServer hubra;
  hubra.on("/push-message", FixtureResponse::text("ok"));
  // The set holds the server's base address, and the request must arrive there under
  // /push-message.
  const TextSet known{hubra.url("")};
  state->live_hubra_addresses->set(known);

  const auto view = ok_json(call("send_message", send_args("g", "to the hubra")));
  // The push needs the io to run on after the command has answered, so the requests cannot be read
  // straight away.
  ASSERT_TRUE(run_until_requests(hubra, 1));
  const auto requests = hubra.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/push-message");
  // Byte for byte what went to the gossip topic.
  ASSERT_EQ(sent_of("publish").size(), 1u);
  // Copied out of the list, since both the body comparison and the decoding below work on the same
  // bytes.
  const Bytes published = sent_of("publish")[0].data;
  EXPECT_EQ(requests[0].body, std::string(published.begin(), published.end()));
  auto envelope = core::decode_record<core::GossipEnvelope>(published);
  ASSERT_TRUE(envelope);
  auto carried = core::decode_record<core::ChatMessage>(envelope->payload);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->id, view["id"]);
}

TEST_F(MessageCommandsTest, WithNoKnownHubraNothingIsPushed) {
  HttpFixtureServer hubra;
  hubra.on("/push-message", FixtureResponse::text("ok"));
  ASSERT_TRUE(call("send_message", send_args("g", "quiet")).ok);
  // The push ends at once with nothing to copy: nothing is left to run.
  poll();
  EXPECT_TRUE(hubra.requests().empty());
  // Without a known address only the push falls away; the gossip publication still happens.
  EXPECT_EQ(sent_of("publish").size(), 1u);
}

TEST_F(MessageCommandsTest, AStoreFailureAnswersItsTextAndNothingLeaves) {
  HttpFixtureServer hubra;
  hubra.on("/push-message", FixtureResponse::text("ok"));
  state->live_hubra_addresses->set(TextSet{hubra.url("")});
  // The trigger aborts each insert into messages with a known text, which makes storing fail while
  // the database stays usable.
  exec(
      "CREATE TRIGGER refuse_messages BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'disk says no'); "
      "END");
  // The same failure provoked directly on the store gives the exact text to expect, so the test
  // does not repeat the store's wording.
  const auto probe = store->upsert_message(core::fixture::msg("g", "probe", 1));
  ASSERT_FALSE(probe);

  const auto a = call("send_message", send_args("g", "lost"));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, probe.error().text());
  EXPECT_NE(a.text.find("disk says no"), std::string::npos) << a.text;
  // The message is stored before it is sent, so a failed store ends the command with nothing
  // published.
  EXPECT_TRUE(sent.empty());

  // A later message that is stored is the only one the hubra ever sees.
  exec("DROP TRIGGER refuse_messages");
  ASSERT_TRUE(call("send_message", send_args("g", "kept")).ok);
  ASSERT_TRUE(run_until_requests(hubra, 1));
  ASSERT_EQ(sent_of("publish").size(), 1u);
  const Bytes published = sent_of("publish")[0].data;
  const auto requests = hubra.requests();
  // The address was known during the failed send as well, so a push left over from it would appear
  // here as a second request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, std::string(published.begin(), published.end()));
  ASSERT_EQ(stored("g").size(), 1u);
  EXPECT_EQ(stored("g")[0].text, "kept");
}

// ---- get_messages

TEST_F(MessageCommandsTest, TheNewestPageHonoursTheLimit) {
  std::vector<std::string> all;
  // 60 messages with rising times, ten more than the default page of 50, so a page without a limit
  // has to leave out m00 to m09.
  for (int i = 0; i < 60; ++i) {
    all.push_back(fmt::format("m{:02}", i));
    put("g", all.back(), 1000 + i);
  }
  // Newer than everything in g, so a query that ignored the group would show it at once.
  put("other", "elsewhere", 5000);
  // The last n ids, still oldest first: tail(3) is m57, m58, m59.
  auto tail = [&](std::size_t n) {
    return std::vector<std::string>(all.end() - static_cast<long>(n), all.end());
  };
  // 18446744073709551615 is the largest unsigned 64-bit number and does not fit a signed limit. It
  // must act as a very large limit and neither fail nor turn negative.
  struct Case {
    std::string args;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"groupId":"g"})", tail(50)},         {R"({"groupId":"g","limit":null})", tail(50)},
      {R"({"groupId":"g","limit":0})", {}},     {R"({"groupId":"g","limit":3})", tail(3)},
      {R"({"groupId":"g","limit":1000})", all}, {R"({"groupId":"g","limit":18446744073709551615})", all},
      {R"({"groupId":"never-stored"})", {}},    {R"({"groupId":""})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(call("get_messages", c.args)), c.want) << c.args;

  // A negative limit is refused here, although the store itself is called with -1 elsewhere in
  // these tests.
  for (const char* bad : {R"({"groupId":"g","limit":-1})", R"({"groupId":"g","limit":1.5})",
                          R"({"groupId":"g","limit":"5"})", R"({"limit":5})"}) {
    EXPECT_FALSE(call("get_messages", bad).ok) << bad;
  }
}

TEST_F(MessageCommandsTest, PagesLogTheirSizeUnderAShortGroupId) {
  const std::string long_id = "0123456789abcdef0123456789abcdef";
  // The log keeps 12 characters, not 12 bytes. Here that is 24 of the 26 bytes; a cut after 12
  // bytes would leave only 6 characters.
  const std::string wide_id = "ñññññññññññññ";  // 13 two-byte characters
  put(long_id, "a", 1);
  put(long_id, "b", 2);
  ASSERT_TRUE(call("get_messages", "{\"groupId\":" + json_string(long_id) + "}").ok);
  ASSERT_TRUE(call("get_messages", "{\"groupId\":" + json_string(wide_id) + "}").ok);
  ASSERT_TRUE(call("get_messages", R"({"groupId":"short"})").ok);
  EXPECT_EQ(logged("[CMD] get_messages group=0123456789ab returned 2 msgs"), 1);
  EXPECT_EQ(logged("[CMD] get_messages group=ññññññññññññ returned 0 msgs"), 1);
  // An id shorter than 12 characters is logged whole.
  EXPECT_EQ(logged("[CMD] get_messages group=short returned 0 msgs"), 1);
}

TEST_F(MessageCommandsTest, PageFailuresAnswerTheStoreText) {
  put("g", "a", 1);
  // With the table under another name, each query on messages fails, so all three listing commands
  // can be tested with one change.
  exec("ALTER TABLE messages RENAME TO messages_away");
  // Direct calls supply the expected texts, and each command below must answer exactly the one
  // from its own query.
  const auto recent = store->get_recent_messages("g", 50);
  const auto before = store->get_messages_before("g", 10, "", 50);
  const auto media = store->list_group_media_messages("g");
  ASSERT_FALSE(recent);
  ASSERT_FALSE(before);
  ASSERT_FALSE(media);

  const auto a = call("get_messages", R"({"groupId":"g"})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, recent.error().text());
  EXPECT_EQ(logged("[CMD] get_messages ERROR for group g: " + recent.error().text()), 1);
  // A failed page logs its error and no size line, so the log never reports a count for a page
  // that was not read.
  EXPECT_EQ(logged("[CMD] get_messages group="), 0);

  const auto b = call("get_messages_before", R"({"groupId":"g","beforeTimestamp":10})");
  EXPECT_FALSE(b.ok);
  EXPECT_EQ(b.text, before.error().text());

  const auto c = call("get_group_media", R"({"groupId":"g"})");
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.text, media.error().text());
  // Unlike get_messages, the gallery command writes nothing to the log when it fails.
  EXPECT_EQ(logged("[CMD] get_group_media"), 0);
}

TEST_F(MessageCommandsTest, PagesTellOwnMessagesAndSendersApart) {
  // A freshly generated key gives a valid peer id that differs from this node's.
  const auto other = p2p::Keypair::generate().peer_id();
  auto mine = core::fixture::msg("g", "a-mine", 10);
  mine.sender_peer_id = self.to_bytes();
  auto theirs = core::fixture::msg("g", "b-theirs", 10);
  theirs.sender_peer_id = other.to_bytes();
  auto junk = core::fixture::msg("g", "c-junk", 10);
  // These two bytes do not form a peer id. The message must still be listed, with an empty sender
  // and not as an own message, so one bad row cannot break the page.
  junk.sender_peer_id = {0xff, 0x01};
  put(mine);
  put(theirs);
  put(junk);
  const auto page = ok_json(call("get_messages", R"({"groupId":"g"})"));
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0]["is_own"], true);
  EXPECT_EQ(page[0]["sender_peer_id"], self.to_base58());
  EXPECT_EQ(page[1]["is_own"], false);
  EXPECT_EQ(page[1]["sender_peer_id"], other.to_base58());
  EXPECT_EQ(page[2]["is_own"], false);
  EXPECT_EQ(page[2]["sender_peer_id"], "");
  // Listed text messages are offered as media, unlike the answer of a send.
  for (const auto& v : page) {
    EXPECT_EQ(keys_of(v), kTextMessageKeys);
    EXPECT_EQ(v["media_available"], true);
    EXPECT_EQ(v["media_on_disk"], false);
    EXPECT_EQ(v["media_start_ready"], false);
  }
}

TEST_F(MessageCommandsTest, TimeTextsOfAnyStoredTimestampNeverFailThePage) {
  // One hour ahead of UTC, so the stored time 0 reads 01:00.
  ZoneScope zone("CET-1");
  // A peer may send any number: these lie far outside every year the zone rules know.
  put("g", "a", std::numeric_limits<std::int64_t>::min());
  put("g", "c", 0);
  put("g", "d", std::numeric_limits<std::int64_t>::max());
  const auto page = ok_json(call("get_messages", R"({"groupId":"g"})"));
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(page[0]["id"], "a");
  // A time that cannot be turned into a date gives an empty text, and the row itself stays in the
  // page.
  EXPECT_EQ(page[0]["time_str"], "");
  EXPECT_EQ(page[1]["time_str"], "01:00");
  EXPECT_EQ(page[2]["time_str"], "");
  // The older pages build their time texts too and must cope with the same extreme value.
  const auto older = ok_json(call("get_messages_before", R"({"groupId":"g","beforeTimestamp":1})"));
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[0]["time_str"], "");
  EXPECT_EQ(older[1]["time_str"], "01:00");
}

// ---- get_messages_before

TEST_F(MessageCommandsTest, OlderPagesAreStrictlyBeforeTheKeyset) {
  // Within one second the stored order counts, not the ids: c, a, b.
  put("g", "c", 100);
  put("g", "a", 100);
  put("g", "b", 100);
  put("g", "d", 99);
  put("g", "e", 101);
  put("h", "x", 50);
  // The full order is d, c, a, b, e. The key b gives d, c, a, and with a limit of 1 only a, the
  // row nearest to the key and not the oldest one. The key e at 101 lets the whole of second 100
  // through. The smallest and largest 64-bit timestamps must work as plain bounds.
  struct Case {
    std::string args;
    std::vector<std::string> want;
  } cases[] = {
      // No id, or one not stored: nothing of that second.
      {R"("beforeTimestamp":100)", {"d"}},
      {R"("beforeTimestamp":100,"beforeId":null)", {"d"}},
      {R"("beforeTimestamp":100,"beforeId":"")", {"d"}},
      {R"("beforeTimestamp":100,"beforeId":"bb")", {"d"}},
      {R"("beforeTimestamp":100,"beforeId":"c")", {"d"}},
      {R"("beforeTimestamp":100,"beforeId":"a")", {"d", "c"}},
      {R"("beforeTimestamp":100,"beforeId":"b")", {"d", "c", "a"}},
      {R"("beforeTimestamp":100,"beforeId":"b","limit":1)", {"a"}},
      {R"("beforeTimestamp":101,"beforeId":"e")", {"d", "c", "a", "b"}},
      {R"("beforeTimestamp":102,"limit":0)", {}},
      {R"("beforeTimestamp":99)", {}},
      {R"("beforeTimestamp":-9223372036854775808)", {}},
      {R"("beforeTimestamp":9223372036854775807,"limit":18446744073709551615)", {"d", "c", "a", "b", "e"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ids_of(call("get_messages_before", "{\"groupId\":\"g\"," + c.args + "}")), c.want) << c.args;
  EXPECT_EQ(ids_of(call("get_messages_before", R"({"groupId":"never","beforeTimestamp":1000})")),
            std::vector<std::string>{});

  // beforeTimestamp is required and must be a whole number; text and fractions are refused, as is
  // a negative limit.
  for (const char* bad :
       {R"({"groupId":"g"})", R"({"groupId":"g","beforeTimestamp":"100"})",
        R"({"groupId":"g","beforeTimestamp":1.5})", R"({"groupId":"g","beforeTimestamp":100,"limit":-1})",
        R"({"beforeTimestamp":100})"}) {
    EXPECT_FALSE(call("get_messages_before", bad).ok) << bad;
  }
}

TEST_F(MessageCommandsTest, PagingBackThroughOneCrowdedSecondGivesEachMessageOnce) {
  constexpr std::int64_t kSecond = 1'700'000'000;
  std::vector<std::pair<std::int64_t, std::string>> want;
  // 120 messages in one second are more than two pages of 50. Paging by timestamp alone would lose
  // the rest of that second, so the id has to carry the position.
  for (int i = 0; i < 120; ++i) want.emplace_back(kSecond, uuid_v4());
  for (int i = 0; i < 5; ++i) want.emplace_back(kSecond - 1, uuid_v4());
  for (int i = 0; i < 5; ++i) want.emplace_back(kSecond + 1, uuid_v4());
  for (const auto& w : want) put("g", w.second, w.first);
  // Oldest first; one second in the order stored.
  std::stable_sort(want.begin(), want.end(), [](const auto& x, const auto& y) { return x.first < y.first; });

  std::vector<std::pair<std::int64_t, std::string>> seen;
  auto page = ok_json(call("get_messages", R"({"groupId":"g","limit":50})"));
  int pages = 0;
  // The bound of 10 ends the test if a page does not move back and the same rows keep coming.
  while (!page.empty() && pages < 10) {
    ++pages;
    EXPECT_LE(page.size(), 50u);
    std::vector<std::pair<std::int64_t, std::string>> this_page;
    for (const auto& v : page)
      this_page.emplace_back(v["timestamp"].get<std::int64_t>(), v["id"].get<std::string>());
    EXPECT_TRUE(std::is_sorted(this_page.begin(), this_page.end(),
                               [](const auto& x, const auto& y) { return x.first < y.first; }));
    // Each page is older than the ones before it, so it goes in front, and seen stays oldest
    // first.
    seen.insert(seen.begin(), this_page.begin(), this_page.end());
    // A reference into page. It is used only to build the arguments of the next call, which is
    // done before page is overwritten.
    const auto& oldest = page[0];
    page = ok_json(call(
        "get_messages_before",
        fmt::format(R"({{"groupId":"g","beforeTimestamp":{},"beforeId":{},"limit":50}})",
                    oldest["timestamp"].get<std::int64_t>(), json_string(oldest["id"].get<std::string>()))));
  }
  // 130 messages make pages of 50, 50 and 30; the empty answer after them ends the loop and is not
  // counted.
  EXPECT_EQ(pages, 3);
  // Comparing the full lists shows a skipped message, a repeated one and a changed order alike.
  EXPECT_EQ(seen, want);
}

// ---- get_group_media

TEST_F(MessageCommandsTest, TheGalleryListsEveryMediaMessageOldestFirst) {
  // Builds a message with a file attached; the last argument of msg, 10, is what the answer later
  // shows as media_size.
  auto media = [&](std::string id, std::int64_t ts, char c, std::string group = "g") {
    auto m = core::fixture::msg(std::move(group), std::move(id), ts, 10);
    m.media_cid = cid_of(c);
    m.media_type = "image/png";
    m.media_filename = "p.png";
    m.thumb_data = {1, 2, 3};
    return m;
  };
  put(media("z", 5, 'a'));
  put(media("b", 7, 'b'));
  put(media("a", 7, 'c'));
  put(media("elsewhere", 1, 'd', "other"));
  // Lies in time between two media messages but has no media, so the gallery must leave it out.
  put("g", "text-only", 6);
  for (int i = 0; i < 60; ++i) put(media(fmt::format("n{:02}", i), 100 + i, 'e'));

  const auto gallery = ok_json(call("get_group_media", R"({"groupId":"g"})"));
  // 3 single items and 60 from the loop, more than the 50 that a message page gives by default.
  ASSERT_EQ(gallery.size(), 63u);  // no page limit
  EXPECT_EQ(gallery[0]["id"], "z");
  EXPECT_EQ(gallery[1]["id"], "b");  // one second in the order stored
  EXPECT_EQ(gallery[2]["id"], "a");
  EXPECT_EQ(gallery[62]["id"], "n59");
  EXPECT_EQ(gallery[0]["media_cid"], cid_of('a'));
  EXPECT_EQ(gallery[0]["media_type"], "image/png");
  EXPECT_EQ(gallery[0]["media_size"], 10);
  // The three thumbnail bytes 1, 2, 3 in base64.
  EXPECT_EQ(gallery[0]["thumb_data_b64"], "AQID");
  EXPECT_EQ(logged("[CMD] get_group_media group=g returned 63 media items"), 1);
  EXPECT_EQ(ids_of(call("get_group_media", R"({"groupId":"never"})")), std::vector<std::string>{});
  EXPECT_EQ(logged("[CMD] get_group_media group=never returned 0 media items"), 1);
  EXPECT_FALSE(call("get_group_media", "{}").ok);
}

TEST_F(MessageCommandsTest, EachCallReadsTheMediaFolderSetting) {
  // The announced size is 3, the same as the length of the file written below.
  auto m = core::fixture::msg("g", "pic", 5, 3);
  m.media_cid = cid_of('f');
  m.media_type = "image/jpeg";
  put(m);
  const fs::path custom = tmp / "elsewhere";
  fs::create_directories(custom);
  // The file lies directly in the custom folder under the bare content id. Its text does not hash
  // to that id, so being on disk is decided here without comparing the content.
  std::ofstream(custom / m.media_cid) << "abc";

  auto on_disk = [&] {
    const auto page = ok_json(call("get_group_media", R"({"groupId":"g"})"));
    EXPECT_EQ(page.size(), 1u);
    // An empty page has already failed the line above; this keeps the test from indexing into it.
    return page.empty() ? false : page[0]["media_on_disk"].get<bool>();
  };
  // The file exists already, but the setting does not yet point to its folder.
  EXPECT_FALSE(on_disk());
  core::fixture::ok(store->set_config("media:custom_path", custom.string()));
  // No restart lies between the two calls, so a folder remembered from the first call would still
  // give false here.
  EXPECT_TRUE(on_disk());
  const auto listed = ok_json(call("get_messages", R"({"groupId":"g"})"));
  EXPECT_EQ(listed[0]["media_on_disk"], true);
  EXPECT_EQ(listed[0]["media_start_ready"], true);
  core::fixture::ok(store->set_config("media:custom_path", ""));
  // The file is still in the custom folder, so the answer follows the setting and not an earlier
  // result.
  EXPECT_FALSE(on_disk());
}

}  // namespace
}  // namespace qb::desktop::message_commands_test
