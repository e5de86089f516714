/*
 * Feeds literal request texts to the bridge parser and compares either the typed operation it
 * yields or the message and id of its error, then checks the exact text written for answers and
 * events. The page script tests cover the key made for a page, the envelope that carries that key
 * with a message, and the script tag put into the test page. All of it works on strings in
 * process, without a page or a socket. Results are compared as whole texts, so key order and
 * spacing in the written JSON are part of what is fixed here.
 */
#include "desktop/src/host/bridge_message.h"

#include <gtest/gtest.h>

#include "desktop/src/host/page_scripts.h"

namespace qb::desktop::host::bridge_message_test {
namespace {

// std::get throws when the variant holds another alternative, so each read of op also checks which
// operation the parser chose. Each ASSERT_TRUE comes first because a refused request has no value
// to look into.
TEST(BridgeMessage, ReadsEveryOperation) {
  auto inv = parse_bridge_request(R"({"op":"invoke","cmd":"get_peers","args":{"a":[1,{"b":null}]},"id":7})");
  ASSERT_TRUE(inv);
  EXPECT_EQ(std::get<InvokeOp>(inv->op).cmd, "get_peers");
  // Arguments stay JSON text and are not turned into a structure here; the nested null has to
  // survive.
  EXPECT_EQ(std::get<InvokeOp>(inv->op).args_json, R"({"a":[1,{"b":null}]})");
  EXPECT_EQ(inv->id_json, "7");
  // A null args counts as no arguments and becomes {}, so the invoked command still receives an
  // object.
  auto no_args = parse_bridge_request(R"({"op":"invoke","cmd":"x","args":null})");
  ASSERT_TRUE(no_args);
  EXPECT_EQ(std::get<InvokeOp>(no_args->op).args_json, "{}");

  auto listen = parse_bridge_request(R"({"op":"listen","event":"new-message","id":"a"})");
  ASSERT_TRUE(listen);
  EXPECT_EQ(std::get<ListenOp>(listen->op).event, "new-message");
  // The id is kept as JSON text, quotes included, so a number and a text stay apart and
  // format_answer can put it back as it stands.
  EXPECT_EQ(listen->id_json, R"("a")");

  auto unlisten = parse_bridge_request(R"({"op":"unlisten","event":"e","sub":12})");
  ASSERT_TRUE(unlisten);
  EXPECT_EQ(std::get<UnlistenOp>(unlisten->op).sub, 12u);

  auto dialog = parse_bridge_request(
      R"({"op":"dialog","options":{"multiple":true,"title":"Elegir","filters":[{"name":"Img","extensions":["png","JPG"]}]}})");
  ASSERT_TRUE(dialog);
  const auto& o = std::get<DialogOp>(dialog->op).options;
  EXPECT_TRUE(o.multiple);
  // An option that the request leaves out takes its default, here false.
  EXPECT_FALSE(o.directory);
  EXPECT_EQ(o.title, "Elegir");
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].extensions, (std::vector<std::string>{"png", "JPG"}));

  auto open = parse_bridge_request(R"({"op":"open","url":"https://x.org"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(std::get<OpenOp>(open->op).url, "https://x.org");

  // The second argument admits the test operations. Without it the same kind of request is an
  // unknown op, as the table of refusals below shows for test.drag.
  auto answer = parse_bridge_request(R"({"op":"test.dialog_answer","answer":["/a","/b"]})", true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<TestDialogAnswerOp>(answer->op).paths, (std::vector<std::string>{"/a", "/b"}));
  auto cancel = parse_bridge_request(R"({"op":"test.dialog_answer","answer":null})", true);
  ASSERT_TRUE(cancel);
  // A null answer stands for a cancelled dialog and leaves paths without a value, which differs
  // from a list of paths.
  EXPECT_FALSE(std::get<TestDialogAnswerOp>(cancel->op).paths);
  auto drag = parse_bridge_request(
      R"({"op":"test.drag","event":"drag-over","payload":{"position":{"x":1,"y":2}}})", true);
  ASSERT_TRUE(drag);
  EXPECT_EQ(std::get<TestDragOp>(drag->op).payload_json, R"({"position":{"x":1,"y":2}})");
}

TEST(BridgeMessage, RefusesMalformedRequestsWithAReason) {
  struct Case {
    std::string text;
    std::string reason;
    // True where the error still carries the request's id, so that the refusal can be matched to
    // its request.
    bool keeps_id = false;
  };
  // The parser reports one reason per request. {"op":"exec","id":3} keeps its id 3 although the op
  // is unknown, but an id that is itself an object is refused and not carried along. Trailing text
  // after the object and a byte that is not UTF-8 both count as not being JSON, and arguments
  // given as the text "{}" are not taken for an object.
  const std::vector<Case> cases = {
      {"", "message is not JSON"},
      {"{\"op\":", "message is not JSON"},
      {"{\"op\":\"invoke\",\"cmd\":\"a\"} x", "message is not JSON"},
      {"[1]", "message must be an object"},
      {R"({"cmd":"x"})", "missing \"op\""},
      {R"({"op":5})", "\"op\" must be a text"},
      {R"({"op":"exec","id":3})", "unknown op \"exec\"", true},
      {R"({"op":"invoke","id":3})", "missing \"cmd\"", true},
      {R"({"op":"invoke","cmd":"x","args":[1]})", "\"args\" must be an object"},
      {R"({"op":"invoke","cmd":"x","args":"{}"})", "\"args\" must be an object"},
      {R"({"op":"listen"})", "missing \"event\""},
      {R"({"op":"unlisten","event":"e","sub":-1})", "\"sub\" must be a subscription number"},
      {R"({"op":"unlisten","event":"e","sub":"1"})", "\"sub\" must be a subscription number"},
      {R"({"op":"dialog","options":[]})", "\"options\" must be an object"},
      {R"({"op":"dialog","options":{"multiple":"yes"}})", "\"multiple\" must be true or false"},
      {R"({"op":"dialog","options":{"filters":[{"name":"x","extensions":[1]}]}})",
       "\"extensions\" must be a list of texts"},
      {R"({"op":"open"})", "missing \"url\""},
      {R"({"op":"open","url":"x","id":{}})", "\"id\" must be a number or a text"},
      {R"({"op":"test.drag","event":"drag-over"})", "unknown op \"test.drag\""},
      {"{\"op\":\"invoke\",\"cmd\":\"\xff\"}", "message is not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_bridge_request(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.reason);
    // Checked in both directions: an id that appears where the request had none fails as well.
    EXPECT_EQ(r.error().id_json.has_value(), c.keeps_id);
  }
  // With test operations admitted, the event name is checked too. The payload is also absent here,
  // yet the event is what gets reported.
  auto bad_drag = parse_bridge_request(R"({"op":"test.drag","event":"click"})", true);
  ASSERT_FALSE(bad_drag);
  EXPECT_EQ(bad_drag.error().message, "\"event\" must be a drag event");
}

TEST(BridgeMessage, WritesAnswersAndEvents) {
  EXPECT_EQ(format_answer(BridgeAnswer::value("[1,2]")), R"({"ok":[1,2]})");
  // An empty value is written as null, which keeps the answer valid JSON.
  EXPECT_EQ(format_answer(BridgeAnswer::value("")), R"({"ok":null})");
  EXPECT_EQ(format_answer(BridgeAnswer::error("Command x not found"), "9"),
            R"({"id":9,"err":"Command x not found"})");
  // The error is plain text and gets escaped: the real newline at its end must come out as a
  // backslash and an n.
  EXPECT_EQ(format_answer(BridgeAnswer::error("a \"b\"\n")), R"({"err":"a \"b\"\n"})");
  // The payload is already JSON and goes in unquoted, so "3" arrives as the number 3, while the
  // event name is text and is escaped.
  EXPECT_EQ(format_event("peers-changed", "3"), R"({"event":"peers-changed","payload":3})");
  EXPECT_EQ(format_event("x\"y", ""), R"({"event":"x\"y","payload":null})");
}

TEST(PageScripts, ShimEnvelopesNeedTheKey) {
  const std::string key = make_bridge_key();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_NE(key, make_bridge_key());
  // The message comes back with event before op although it was sent the other way round: it is
  // written afresh, not cut out of the envelope.
  auto ok = open_shim_envelope(R"({"key":")" + key + R"(","message":{"op":"listen","event":"e"}})", key);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, R"({"event":"e","op":"listen"})");
  // In order: no key, another text of 64 characters, the key without its first character, text
  // that is not JSON, a list in place of an object, and the right key with no message.
  for (std::string text : {std::string(R"({"message":{"op":"listen"}})"),
                           R"({"key":")" + std::string(64, '0') + R"(","message":{}})",
                           R"({"key":")" + key.substr(1) + R"(","message":{}})", std::string("not json"),
                           std::string(R"(["k"])"), R"({"key":")" + key + R"("})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(open_shim_envelope(text, key));
  }
  EXPECT_NE(host_shim_script(key).find(key), std::string::npos);
  // The unequal pairs differ in the last character or in length alone, so a comparison that
  // stopped at a common prefix would fail.
  EXPECT_TRUE(secrets_equal("abc", "abc"));
  EXPECT_FALSE(secrets_equal("abc", "abd"));
  EXPECT_FALSE(secrets_equal("abc", "abcd"));
}

// The tag goes right behind the opening head tag, ahead of whatever else the head loads. A page
// without a head gets it at the very front.
TEST(PageScripts, TheTestPageGetsTheLinkScriptFirstInItsHead) {
  EXPECT_EQ(with_link_script_tag("<html><head><title>Q</title></head></html>"),
            "<html><head><script src=\"/__qb/links.js\"></script><title>Q</title></head></html>");
  EXPECT_EQ(with_link_script_tag("<p>x</p>"), "<script src=\"/__qb/links.js\"></script><p>x</p>");
}

}  // namespace
}  // namespace qb::desktop::host::bridge_message_test
