/*
 * Checks how Nostr events are hashed, signed, written and read, and how filters and relay messages
 * are put into JSON and taken apart. Most tests start from signed_sample(), an event with fixed
 * fields signed by a fixed key, and then either read it back or spoil one part of it. The refusal
 * tests are tables whose rows name a piece of the expected error, so a row passes only when the
 * input fails for the intended reason. The tests share no state, so each can run alone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/src/encoding.h"
#include "core/src/nostr/event.h"
#include "core/src/nostr/filter.h"
#include "core/src/nostr/messages.h"

namespace qb::core::nostr_event_test {
namespace {

using namespace nostr;
using json = nlohmann::json;

// The secret is one byte repeated 32 times, so a different `fill` gives a different author. The
// result is unwrapped without a check, so `fill` must give a valid secret; 0 does not.
NostrKeys test_keys(std::uint8_t fill = 3) { return NostrKeys::from_secret(Bytes(32, fill)).value(); }

// Time, kind, content and key are fixed, so the id depends on `tags` alone.
NostrEvent signed_sample(Tags tags = {{"d", "qlbm3"}, {"peer_id", "12D3KooW"}}) {
  return sign_event(test_keys(), UnsignedEvent{10100, std::move(tags), ""}, 1'700'000'000);
}

TEST(NostrEventId, SerialisesAsJsonStringifyDoes) {
  const Tags tags = {{"a", std::string("q\"b\\s/\x01\x1f\x7f\b\f\n\r\t", 14)}, {"m", "é😀"}, {}};
  EXPECT_EQ(serialize_for_id("ab", 5, 1, tags, "line\nend"),
            "[0,\"ab\",5,1,[[\"a\",\"q\\\"b\\\\s/\\u0001\\u001f\x7f\\b\\f\\n\\r\\t\"],[\"m\",\"é😀\"],[]],"
            "\"line\\nend\"]");
  // The id nostr-tools gives the same fields.
  EXPECT_EQ(compute_event_id("17162c921dc4d2518f9a101db33695df1afb56ab82f5ff3e5da6eec3ca5cd917", 5, 1,
                             {{"a", "\x01\"\\é😀"}}, "x"),
            "c970176bd13740a23c775c912936741ed062177468dd2362bf6142e4d0828ecc");
}

// Follows one event the whole way: signed, its id recomputed from its own fields, verified,
// written as JSON and read back equal.
TEST(NostrEventId, SignedEventsVerifyAndReadBack) {
  const NostrEvent ev = signed_sample();
  EXPECT_EQ(ev.pubkey, test_keys().public_key_hex());
  EXPECT_EQ(ev.id, compute_event_id(ev.pubkey, ev.created_at, ev.kind, ev.tags, ev.content));
  EXPECT_TRUE(verify_event(ev));
  EXPECT_EQ(ev.identifier(), "qlbm3");
  EXPECT_EQ(ev.first_tag_value("peer_id"), "12D3KooW");
  EXPECT_EQ(ev.first_tag_value("missing"), std::nullopt);

  const auto back = parse_event(event_json(ev));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, ev);

  // The copy keeps the old id and signature, so its content no longer agrees with them.
  NostrEvent changed = ev;
  changed.content = "x";
  EXPECT_FALSE(verify_event(changed));
}

// Every refusal of the strict reader, each from a good event bent one way.
TEST(NostrEventReader, RefusesEveryMalformedField) {
  const NostrEvent good = signed_sample();
  const NostrKeys other = test_keys(9);
  // `bend` spoils one thing in the parsed JSON. `reason` needs to be only a part of the message,
  // which lets some rows give a shortened text.
  struct Case {
    const char* what;
    std::function<void(json&)> bend;
    const char* reason;
  };
  // The rows go from wrong form, through an id that does not fit, to a signature that does not
  // fit. Later rows must stay well formed in every earlier respect, or they would be refused for
  // another reason. A float is refused even when its value is whole: 10100.0 keeps its decimal
  // point when dumped.
  const std::vector<Case> cases = {
      {"upper-case id", [](json& j) { j["id"] = json(j["id"].get<std::string>().substr(0, 63) + "A"); },
       "id is not 64 lower-case hex digits"},
      {"short id", [](json& j) { j["id"] = json(j["id"].get<std::string>().substr(1)); }, "id is not 64"},
      {"number id", [](json& j) { j["id"] = 5; }, "id is not a string"},
      {"pubkey not hex", [](json& j) { j["pubkey"] = std::string(64, 'g'); }, "pubkey is not 64"},
      {"short sig", [](json& j) { j["sig"] = json(j["sig"].get<std::string>().substr(2)); },
       "sig is not 128 lower-case hex digits"},
      {"fractional created_at", [](json& j) { j["created_at"] = 1.5; }, "created_at is not a whole number"},
      {"created_at as text", [](json& j) { j["created_at"] = "1700000000"; },
       "created_at is not a whole number"},
      {"negative created_at", [](json& j) { j["created_at"] = -1; }, "created_at is not a whole number"},
      {"kind beyond 65535", [](json& j) { j["kind"] = 70000; }, "kind is not a whole number"},
      {"kind as a float", [](json& j) { j["kind"] = 10100.0; }, "kind is not a whole number"},
      {"tags not an array", [](json& j) { j["tags"] = "d"; }, "tags is not an array"},
      {"a tag not an array", [](json& j) { j["tags"] = json::array({"d"}); }, "a tag is not an array"},
      {"a tag with a number",
       [](json& j) {
         j["tags"] = json::array({json::array({"d", 1})});
       },
       "a tag holds a value that is not a string"},
      {"too many tags",
       [](json& j) {
         j["tags"] = json::array();
         // 257 is one more than the limit. The stale id would be a fault as well, so the expected
         // message also shows that the count is reported ahead of it.
         for (int i = 0; i < 257; ++i) j["tags"].push_back(json::array({"t"}));
       },
       "more than 256 tags"},
      {"content not a string", [](json& j) { j["content"] = json::object(); }, "content is not a string"},
      {"no sig", [](json& j) { j.erase("sig"); }, "no sig"},
      {"content changed", [](json& j) { j["content"] = "changed"; }, "the id does not match the content"},
      {"created_at changed", [](json& j) { j["created_at"] = 1'700'000'001; }, "the id does not match"},
      {"tag order changed", [](json& j) { std::swap(j["tags"][0], j["tags"][1]); }, "the id does not match"},
      {"signature bent",
       [](json& j) {
         std::string s = j["sig"];
         // Puts in a different digit that is still lower-case hex, so the form check passes and
         // only the signature check can fail.
         s[5] = s[5] == '0' ? '1' : '0';
         j["sig"] = s;
       },
       "the signature does not verify"},
      {"another author with its own id",
       [&](json& j) {
         // The id is recomputed for the new pubkey and therefore matches. What is left is a
         // signature made by the first key, which must not pass for the second.
         const std::string pub = other.public_key_hex();
         j["pubkey"] = pub;
         j["id"] = compute_event_id(pub, good.created_at, good.kind, good.tags, good.content);
       },
       "the signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each row, so that one bend does not carry over into the next.
    json j = json::parse(event_json(good));
    c.bend(j);
    const auto read = parse_event(j.dump());
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find(c.reason), std::string::npos) << read.error().message;
    EXPECT_TRUE(read.error().message.starts_with("invalid event: ")) << read.error().message;
  }
}

TEST(NostrEventReader, TakesTheEdgesThatAreWellFormed) {
  // 256 tags is the most an event may carry.
  Tags many(kMaxEventTags, Tag{"t", "x"});
  const NostrEvent full = signed_sample(many);
  EXPECT_TRUE(parse_event(event_json(full)));
  // Unknown members are ignored; a known member given twice is not.
  std::string text = event_json(signed_sample());
  // Position 1 is just behind the opening brace, so the new member comes first and the text stays
  // valid JSON.
  text.insert(1, "\"relay_hint\":[1,2],");
  EXPECT_TRUE(parse_event(text)) << text;
  std::string twice = event_json(signed_sample());
  // The reader now meets kind 1 and then the real kind. Refusing both avoids a choice between
  // first and last, on which two readers could differ.
  twice.insert(1, "\"kind\":1,");
  const auto refused = parse_event(twice);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("kind given twice"), std::string::npos);
  EXPECT_FALSE(parse_event("[1,2]"));
  EXPECT_FALSE(parse_event("{\"id\":"));
}

// Covers both uses of a filter: the JSON sent to a relay and the local test of an event.
// Conditions that were not set are left out of the JSON, and a tag condition is written under #
// and its letter, so 'd' becomes "#d".
TEST(NostrFilter, WritesItsConditionsAndAppliesThem) {
  NostrFilter f;
  f.kind(10100).tag('d', {"qlbm3"});
  std::string out;
  JsonWriter w(out);
  write_json(w, f);
  EXPECT_EQ(out, R"({"kinds":[10100],"#d":["qlbm3"]})");

  NostrFilter all;
  all.ids = {"a"};
  all.authors = {"b"};
  all.kind(1).tag('p', {"x", "y"});
  all.since = 10;
  all.until = 20;
  all.limit = 5;
  // Both writers append to the same string, so the first result has to go before the second is
  // written.
  out.clear();
  JsonWriter w2(out);
  write_json(w2, all);
  EXPECT_EQ(out,
            R"({"ids":["a"],"authors":["b"],"kinds":[1],"#p":["x","y"],"since":10,"until":20,"limit":5})");

  // The sample has kind 10100 and d = qlbm3, so `f` holds on both conditions. An empty filter sets
  // none and therefore matches.
  const NostrEvent ev = signed_sample();
  EXPECT_TRUE(f.matches(ev));
  EXPECT_TRUE(NostrFilter{}.matches(ev));
  EXPECT_FALSE(NostrFilter{}.kind(1).matches(ev));
  EXPECT_FALSE(NostrFilter{}.tag('d', {"other"}).matches(ev));
  // Each time bound misses the event by one second: `since` lies just after it and `until` just
  // before it.
  NostrFilter later;
  later.since = ev.created_at + 1;
  EXPECT_FALSE(later.matches(ev));
  NostrFilter earlier;
  earlier.until = ev.created_at - 1;
  EXPECT_FALSE(earlier.matches(ev));
  NostrFilter author;
  author.authors = {ev.pubkey};
  EXPECT_TRUE(author.matches(ev));
}

// Compared as exact text, so added spaces would fail. The event goes into its message exactly as
// event_json() writes it.
TEST(NostrMessages, ClientMessagesAreCompactArrays) {
  NostrFilter f;
  f.kind(10100).tag('d', {"qlbm3"});
  EXPECT_EQ(client_req_message("s1", {f}), R"(["REQ","s1",{"kinds":[10100],"#d":["qlbm3"]}])");
  EXPECT_EQ(client_close_message("s1"), R"(["CLOSE","s1"])");
  const NostrEvent ev = signed_sample();
  EXPECT_EQ(client_event_message(ev), "[\"EVENT\"," + event_json(ev) + "]");
}

// The parser returns a variant, so each good message is first checked for its type; std::get would
// throw on the wrong one.
TEST(NostrMessages, ReadsEachRelayMessageStrictly) {
  const NostrEvent ev = signed_sample();
  const auto event = parse_relay_message("[\"EVENT\",\"s1\"," + event_json(ev) + "]");
  ASSERT_TRUE(event) << event.error().message;
  ASSERT_TRUE(std::holds_alternative<RelayEvent>(*event));
  EXPECT_EQ(std::get<RelayEvent>(*event).subscription_id, "s1");
  EXPECT_EQ(std::get<RelayEvent>(*event).event, ev);

  const auto eose = parse_relay_message(R"(["EOSE","s1"])");
  // The result is tested before it is dereferenced, and && keeps that order when parsing failed.
  ASSERT_TRUE(eose && std::holds_alternative<RelayEose>(*eose));
  const auto ok = parse_relay_message(R"(["OK","ab",false,"blocked: no"])");
  ASSERT_TRUE(ok && std::holds_alternative<RelayOk>(*ok));
  EXPECT_FALSE(std::get<RelayOk>(*ok).accepted);
  EXPECT_EQ(std::get<RelayOk>(*ok).message, "blocked: no");
  const auto closed = parse_relay_message(R"(["CLOSED","s1","error: shutting down"])");
  ASSERT_TRUE(closed && std::holds_alternative<RelayClosed>(*closed));
  const auto notice = parse_relay_message(R"(["NOTICE","hello"])");
  ASSERT_TRUE(notice && std::holds_alternative<RelayNotice>(*notice));

  // `text` is a std::string because some rows are put together at run time, from the signed event
  // or by repeating brackets.
  struct Case {
    std::string text;
    const char* reason;
  };
  // Covers text that is no JSON, a wrong outer shape, a missing name, and wrong arguments for each
  // known name. An event that fails inside EVENT keeps its own "invalid event: " message, and an
  // unknown name is repeated in the error. The last row is well-formed JSON nested 200 deep, which
  // must come back as an error.
  const std::vector<Case> refused = {
      {"not json", "malformed relay message"},
      {"{\"EVENT\":1}", "malformed relay message: not an array"},
      {"[]", "no message name"},
      {"[1,\"s\"]", "no message name"},
      {"[\"EVENT\",\"s1\"]", "EVENT takes"},
      {"[\"EVENT\",1," + event_json(ev) + "]", "EVENT takes"},
      {"[\"EVENT\",\"s1\",{\"id\":\"x\"}]", "invalid event: "},
      {"[\"EOSE\"]", "EOSE takes"},
      {"[\"OK\",\"ab\",\"true\",\"\"]", "OK takes"},
      {"[\"CLOSED\",\"s1\"]", "CLOSED takes"},
      {"[\"NOTICE\",5]", "NOTICE takes"},
      {"[\"AUTH\",\"challenge\"]", "unsupported relay message: AUTH"},
      {std::string(200, '[') + std::string(200, ']'), "malformed relay message"},
  };
  for (const auto& c : refused) {
    // Rows that hold a whole event are long, so the trace shows only the start.
    SCOPED_TRACE(c.text.substr(0, 60));
    const auto read = parse_relay_message(c.text);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find(c.reason), std::string::npos) << read.error().message;
  }
}

}  // namespace
}  // namespace qb::core::nostr_event_test
