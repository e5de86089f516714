/*
 * Drives BridgeCore the way a page would: request text is parsed, handed to the core for a given
 * page, and answered through a callback, while events travel back over the page's link. The
 * fixture wires the core to a real dispatcher with test commands and records opened addresses;
 * RecordingPage stands for the page and keeps what it receives. A page must be added before it can
 * ask, and it gets an event only after listening for it. Answers and events may come from other
 * threads, so shared records are locked and waits are bounded.
 */
#include "desktop/src/host/bridge_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/src/runtime.h"
#include "base/testing/test_support.h"
#include "desktop/host_tests/fixture/fixture_commands.h"

namespace qb::desktop::host::bridge_core_test {
namespace {

using nlohmann::json;

// One connected page that records its events.
struct RecordingPage {
  // Guards events, which the link may append from any emitting thread. next_dialog is not covered:
  // a test sets it before asking for a dialog.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;
  DialogChoice next_dialog;

  // Both callbacks capture this, so the page must stay alive and in place while the core can still
  // call the link. The dialog callback answers at once, inside the call.
  PageLink link() {
    return PageLink{[this](std::string_view name, const std::string& payload) {
                      std::lock_guard l(mu);
                      events.emplace_back(std::string(name), payload);
                      cv.notify_all();
                    },
                    [this](DialogOptions, std::function<void(DialogChoice)> done) { done(next_dialog); }};
  }
  // Waits for at least `n` events (bounded, so a lost event fails instead of hanging).
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t n) {
    std::unique_lock l(mu);
    // Returns as soon as n events are there, or with fewer after the timeout, so callers must
    // check the size. It cannot show that no further event is on its way.
    cv.wait_for(l, std::chrono::seconds(20), [&] { return events.size() >= n; });
    return events;
  }
};

// The order of the members matters. The dispatcher is built from rt and table, and the core calls
// the dispatcher, so each must be declared after what it uses; destruction then runs in reverse
// and takes the core down first.
struct BridgeCoreTest : ::testing::Test {
  qb::testing::TempDir dir;
  Runtime rt{4, 1};
  // Guards opened and reports, which are filled from service and command callbacks.
  std::mutex mu;
  std::vector<std::string> opened, reports;
  std::vector<CommandRow> table =
      host_fixture::fixture_command_table({[this](const std::string& n, const std::string& v) {
                                             std::lock_guard l(mu);
                                             reports.push_back(n + "=" + v);
                                           },
                                           {}});
  Dispatcher dispatcher{rt.executor(), nullptr, table};
  // Counts calls that get as far as the dispatcher, so a test can show that a request was turned
  // away earlier.
  std::atomic<int> dispatched{0};
  BridgeCore core{BridgeServices{[this](Call& c) {
                                   ++dispatched;
                                   return dispatcher.invoke_handler(c);
                                 },
                                 [this](const std::string& url) -> std::expected<void, std::string> {
                                   std::lock_guard l(mu);
                                   opened.push_back(url);
                                   return {};
                                 },
                                 dir.path() / "data"}};

  // Sends one request and blocks until it is answered. A request that does not parse fails the
  // test and comes back as an error answer. The promise is shared with the callback, which keeps
  // it alive until the answer arrives; a second answer would make set_value throw.
  BridgeAnswer ask(PageId page, std::string_view text) {
    auto req = parse_bridge_request(text);
    EXPECT_TRUE(req) << text;
    if (!req) return BridgeAnswer::error(req.error().message);
    auto p = std::make_shared<std::promise<BridgeAnswer>>();
    auto f = p->get_future();
    core.handle(page, std::move(*req), [p](BridgeAnswer a) { p->set_value(std::move(a)); });
    EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << text;
    return f.get();
  }
};

TEST_F(BridgeCoreTest, InvokeRoundTripsThroughTheDispatcher) {
  RecordingPage page;
  const PageId id = core.add_page(page.link());
  auto a = ask(id, R"({"op":"invoke","cmd":"echo_text","args":{"text":"hola \"mundo\""}})");
  EXPECT_TRUE(a.ok);
  // The answer is JSON text, so a string result keeps its quotes and escapes.
  EXPECT_EQ(a.text, R"("hola \"mundo\"")");
  // Missing args are an empty object: the dispatcher reports the missing key itself.
  auto missing = ask(id, R"({"op":"invoke","cmd":"echo_text"})");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("missing required key text"), std::string::npos) << missing.text;
}

TEST_F(BridgeCoreTest, UnknownAndUnservedNamesAreNotFound) {
  RecordingPage page;
  const PageId id = core.add_page(page.link());
  // Names must match exactly: a different case, a trailing space or a mere prefix of echo_text is
  // not found, and neither is the empty name.
  for (std::string name : {"no_such_command", "Echo_text", "echo_text ", "echo", ""}) {
    SCOPED_TRACE(name);
    auto a = ask(id, json{{"op", "invoke"}, {"cmd", name}}.dump());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "Command " + name + " not found");
  }
}

TEST_F(BridgeCoreTest, TwoHundredConcurrentCallsAreEachAnsweredOnce) {
  RecordingPage page;
  const PageId id = core.add_page(page.link());
  constexpr int kCalls = 200;
  std::mutex amu;
  std::condition_variable acv;
  // Every answer is appended under its call number, so a repeated one shows up as a longer list
  // instead of overwriting the first.
  std::map<int, std::vector<std::string>> answers;
  for (int i = 0; i < kCalls; ++i) {
    auto req = parse_bridge_request(
        json{{"op", "invoke"}, {"cmd", "echo_text"}, {"args", {{"text", std::to_string(i)}}}}.dump());
    ASSERT_TRUE(req);
    // The number is captured by value because the loop has moved on by the time an answer arrives;
    // the rest is captured by reference and must outlive the calls.
    core.handle(id, std::move(*req), [&, i](BridgeAnswer a) {
      std::lock_guard l(amu);
      answers[i].push_back(a.text);
      acv.notify_all();
    });
  }
  std::unique_lock l(amu);
  // Counts distinct call numbers, so duplicate answers cannot end the wait early.
  acv.wait_for(l, std::chrono::seconds(20), [&] { return answers.size() == kCalls; });
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kCalls));
  for (const auto& [i, got] : answers) {
    ASSERT_EQ(got.size(), 1u) << i;
    // Call 17 must get "17" back, which would expose answers handed to the wrong call.
    EXPECT_EQ(got[0], "\"" + std::to_string(i) + "\"");
  }
}

TEST_F(BridgeCoreTest, ASecondAnswerFromACommandIsDropped) {
  RecordingPage page;
  const PageId id = core.add_page(page.link());
  BridgeCore twice{BridgeServices{[](Call& c) {
                                    c.reply.resolve("1");
                                    c.reply.resolve("2");
                                    c.reply.reject("3");
                                    return true;
                                  },
                                  {},
                                  {}}};
  const PageId tp = twice.add_page(page.link());
  std::vector<std::string> got;
  auto req = parse_bridge_request(R"({"op":"invoke","cmd":"x"})");
  // The handler replies before it returns, so got is complete here and needs neither lock nor
  // wait. Only the first of the three replies may arrive.
  twice.handle(tp, std::move(*req), [&](BridgeAnswer a) { got.push_back(a.text); });
  EXPECT_EQ(got, std::vector<std::string>{"1"});
  (void)id;
}

TEST_F(BridgeCoreTest, ListenEmitUnlistenAndPageReset) {
  RecordingPage a, b;
  const PageId pa = core.add_page(a.link());
  const PageId pb = core.add_page(b.link());
  auto sub1 = ask(pa, R"({"op":"listen","event":"new-message"})");
  auto sub2 = ask(pa, R"({"op":"listen","event":"new-message"})");
  auto subb = ask(pb, R"({"op":"listen","event":"groups-changed"})");
  ASSERT_TRUE(sub1.ok && sub2.ok && subb.ok);
  // Two subscriptions to one event on the same page get different ids, so each can be ended
  // separately.
  EXPECT_NE(sub1.text, sub2.text);
  // Emitted from any thread, in order; each page gets an event once per emission.
  auto app = core.app();
  std::thread t([&] {
    for (int i = 0; i < 50; ++i) app->emit("new-message", std::to_string(i));
  });
  t.join();
  app->emit("groups-changed", "\"name-updated\"");
  auto got = a.wait_for(50);
  // Page a listens twice, yet 50 emissions give 50 events, not 100: delivery is per page, not per
  // subscription.
  ASSERT_EQ(got.size(), 50u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(got[i], std::make_pair(std::string("new-message"), std::to_string(i)));
  EXPECT_EQ(b.wait_for(1),
            (std::vector<std::pair<std::string, std::string>>{{"groups-changed", "\"name-updated\""}}));

  // One of two subscriptions ended: still delivered; both ended: not.
  EXPECT_TRUE(
      ask(pa, json{{"op", "unlisten"}, {"event", "new-message"}, {"sub", std::stoull(sub1.text)}}.dump()).ok);
  app->emit("new-message", "\"x\"");
  // 50 from the thread plus this one; the second subscription alone keeps the page listening.
  EXPECT_EQ(a.wait_for(51).size(), 51u);
  EXPECT_TRUE(
      ask(pa, json{{"op", "unlisten"}, {"event", "new-message"}, {"sub", std::stoull(sub2.text)}}.dump()).ok);
  EXPECT_EQ(core.subscription_count(pa), 0u);

  // A page load drops what the old document listened to.
  EXPECT_EQ(core.subscription_count(pb), 1u);
  core.reset_page(pb);
  EXPECT_EQ(core.subscription_count(pb), 0u);
  app->emit("groups-changed", "null");
  app->emit("new-message", "\"y\"");
  RecordingPage c;
  const PageId pc = core.add_page(c.link());
  ASSERT_TRUE(ask(pc, R"({"op":"listen","event":"sentinel"})").ok);
  // That an event was not delivered cannot be waited for. The sentinel is emitted after the two
  // that should be dropped, so once it has arrived, the unchanged counts of 51 and 1 show that
  // neither went out.
  app->emit("sentinel", "1");
  EXPECT_EQ(c.wait_for(1).size(), 1u);
  EXPECT_EQ(a.wait_for(51).size(), 51u);
  EXPECT_EQ(b.wait_for(1).size(), 1u);
}

TEST_F(BridgeCoreTest, PayloadsArriveByteIdentical) {
  RecordingPage page;
  const PageId id = core.add_page(page.link());
  ASSERT_TRUE(ask(id, R"({"op":"listen","event":"ev"})").ok);
  // Holds characters that often get altered when text is pasted into a script or encoded again:
  // escaped quotes and backslashes, a closing script tag, the line separator U+2028 and a template
  // placeholder.
  const std::string payload = "{\"s\":\"q\\\" b\\\\ </script> \xE2\x80\xA8 ${x}\"}";
  auto a = ask(
      id,
      json{{"op", "invoke"}, {"cmd", "emit_back"}, {"args", {{"event", "ev"}, {"payload", payload}}}}.dump());
  EXPECT_TRUE(a.ok) << a.text;
  auto got = page.wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  // Compared as text, not as parsed JSON, since parsing would hide changed escapes or spacing.
  EXPECT_EQ(got[0].second, payload);
}

TEST_F(BridgeCoreTest, DialogAnswersGiveTokensForFilesAndPathsForFolders) {
  RecordingPage page;
  const PageId id = core.add_page(page.link());
  struct Case {
    std::string options;
    DialogChoice choice;
    std::string shape;  // null, token, tokens, path
  };
  // A cancelled dialog gives null with or without multiple. The options, not the number of files,
  // decide the form: with multiple, a single file still comes back as an array of one.
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, "null"},
      {R"({"multiple":true})", std::nullopt, "null"},
      {R"({})", DialogChoice{{"/tmp/a b.png"}}, "token"},
      {R"({"multiple":true})", DialogChoice{{"/tmp/one.png"}}, "tokens"},
      {R"({"multiple":true,"filters":[{"name":"Img","extensions":["png","JPG"]}]})",
       DialogChoice{{"/tmp/x.png", "/tmp/y.JPG"}}, "tokens"},
      {R"({"directory":true})", DialogChoice{{"/tmp/folder"}}, "path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    // Must be set before the request, because the page answers the dialog from it immediately.
    page.next_dialog = c.choice;
    auto a = ask(id, R"({"op":"dialog","options":)" + c.options + "}");
    ASSERT_TRUE(a.ok) << a.text;
    auto v = json::parse(a.text);
    if (c.shape == "null") {
      EXPECT_TRUE(v.is_null());
      continue;
    }
    if (c.shape == "path") {
      EXPECT_EQ(v, c.choice->front().string());
      continue;
    }
    std::vector<std::string> tokens;
    if (c.shape == "token") {
      ASSERT_TRUE(v.is_string());
      tokens.push_back(v.get<std::string>());
    } else {
      ASSERT_TRUE(v.is_array());
      for (auto& t : v) tokens.push_back(t.get<std::string>());
    }
    ASSERT_EQ(tokens.size(), c.choice->size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      EXPECT_TRUE(FileTokens::looks_like_token(tokens[i])) << tokens[i];
      // The token ends in the file name, so /tmp/x.png gives one ending in /x.png.
      EXPECT_TRUE(tokens[i].ends_with("/" + (*c.choice)[i].filename().string())) << tokens[i];
      // Resolving through a command shows that the token leads back to the full path, folder
      // included, and that the order of the files was kept.
      auto back =
          ask(id, json{{"op", "invoke"}, {"cmd", "resolve_file"}, {"args", {{"token", tokens[i]}}}}.dump());
      EXPECT_TRUE(back.ok) << back.text;
      EXPECT_EQ(json::parse(back.text), (*c.choice)[i].string());
    }
  }
}

TEST_F(BridgeCoreTest, DragDropPathsBecomeTokens) {
  RecordingPage page;
  const PageId id = core.add_page(page.link());
  ASSERT_TRUE(ask(id, R"({"op":"listen","event":"drag-drop"})").ok);
  ASSERT_TRUE(ask(id, R"({"op":"listen","event":"drag-over"})").ok);
  core.emit_drag("drag-over", R"({"position":{"x":1.5,"y":2}})");
  core.emit_drag("drag-drop", R"({"paths":["/tmp/a.txt","/tmp/dir/b.mp4"],"position":{"x":3,"y":4}})");
  auto got = page.wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  // A payload without paths passes through unchanged; in the drop below only the paths are
  // replaced and the position stays.
  EXPECT_EQ(got[0].second, R"({"position":{"x":1.5,"y":2}})");
  auto drop = json::parse(got[1].second);
  ASSERT_EQ(drop["paths"].size(), 2u);
  EXPECT_EQ(drop["position"], json({{"x", 3}, {"y", 4}}));
  auto t0 = drop["paths"][0].get<std::string>();
  EXPECT_TRUE(t0.ends_with("/a.txt"));
  EXPECT_EQ(*core.app()->resolve_file(t0), std::filesystem::path("/tmp/a.txt"));
}

TEST_F(BridgeCoreTest, OpenPassesOnlyCheckedAddresses) {
  RecordingPage page;
  const PageId id = core.add_page(page.link());
  EXPECT_TRUE(ask(id, R"({"op":"open","url":"https://example.org/a?b=c"})").ok);
  auto refused = ask(id, R"({"op":"open","url":"file:///etc/passwd"})");
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(ask(id, R"({"op":"open","url":"/home/user/file.txt"})").ok);
  std::lock_guard l(mu);
  // Only the https address reached the opener; the other two were refused before the service was
  // called.
  EXPECT_EQ(opened, std::vector<std::string>{"https://example.org/a?b=c"});
}

TEST_F(BridgeCoreTest, TestOperationsAreRefusedOutsideTheTestBridge) {
  RecordingPage page;
  const PageId id = core.add_page(page.link());
  // The window's transport never parses them...
  EXPECT_FALSE(parse_bridge_request(R"({"op":"test.drag","event":"drag-over","payload":{}})"));
  // ...and the core serves them to nobody.
  auto req = parse_bridge_request(R"({"op":"test.dialog_answer","answer":"/x"})", true);
  ASSERT_TRUE(req);
  std::optional<BridgeAnswer> got;
  core.handle(id, std::move(*req), [&](BridgeAnswer a) { got = a; });
  // The refusal comes before handle returns, so there is no wait.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ok);
  EXPECT_EQ(dispatched.load(), 0);
}

TEST_F(BridgeCoreTest, EmitsAfterTheCoreIsGoneAreDropped) {
  std::shared_ptr<AppHandle> app;
  {
    BridgeCore short_lived{BridgeServices{}};
    // The handle is shared and outlives the core, so its calls must cope with the core being gone:
    // emit and restart do nothing, and resolve_file reports failure.
    app = short_lived.app();
  }
  app->emit("x", "1");
  app->restart();
  EXPECT_FALSE(app->resolve_file("qbfile:00000000000000000000000000000000/x"));
}

}  // namespace
}  // namespace qb::desktop::host::bridge_core_test
