// The test bridge over real sockets, each test in a network namespace of its own: in
// process for its HTTP and WebSocket rules, and the headless fixture for its start-up
// checks and the restart.
#include "desktop/src/host/test_bridge.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/src/runtime.h"
#include "base/testing/test_support.h"
#include "desktop/host_tests/fixture/fixture_commands.h"
#include "desktop/host_tests/support/host_harness.h"

namespace qb::desktop::host::test_bridge_test {
namespace {

namespace fs = std::filesystem;
using host_harness::BridgeSocket;
using host_harness::Child;
using host_harness::http_exchange;
using nlohmann::json;

// Runs the bridge in this process on the fixture's commands. The members build on one another from
// top to bottom: the dispatcher uses the runtime and the table, and the core's callback uses the
// dispatcher. The bridge comes last and is therefore destroyed first, while the core it was given
// still exists.
struct TestBridgeTest : ::testing::Test {
  qb::testing::TempDir dir;
  Runtime rt{2, 1};
  std::vector<CommandRow> table = host_fixture::fixture_command_table({});
  Dispatcher dispatcher{rt.executor(), nullptr, table};
  BridgeCore core{BridgeServices{[this](Call& c) { return dispatcher.invoke_handler(c); },
                                 [](const std::string&) -> std::expected<void, std::string> { return {}; },
                                 dir / "data"}};
  std::string token = host_harness::make_token();
  std::unique_ptr<TestBridge> bridge;

  void SetUp() override {
    TestBridgeConfig c;
    c.token = token;
    c.assets = &app_assets();
    // Appears again in the page's content policy; the tests here need nothing to listen on it.
    c.policy.media_port = 4321;
    auto b = TestBridge::start(core, std::move(c));
    ASSERT_TRUE(b) << b.error().text();
    bridge = std::move(*b);
  }

  // The Host header that the bridge accepts, with the port read back from the running bridge.
  std::string host() const { return "127.0.0.1:" + std::to_string(bridge->port()); }

  // Takes the very next message for the answer, so it suits requests during which no event can
  // arrive. Where one can, the tests send and receive by hand. A missing message is recorded as a
  // failure and yields a null value.
  json ask(BridgeSocket& s, const json& request) {
    s.send(request.dump());
    auto m = s.receive();
    EXPECT_TRUE(m);
    return m ? json::parse(*m) : json();
  }

  // Writes the upgrade request by hand so that the tests can choose the Host and Origin freely. An
  // empty origin leaves the header out, which is a different case from a header with an unwelcome
  // value.
  std::string upgrade(const std::string& target, const std::string& host_header, const std::string& origin) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + host_header +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    return req + "\r\n";
  }
};

TEST_F(TestBridgeTest, ServesThePageWithItsPolicyAndLinkScript) {
  // The query does not take part in finding the page: /?x=1 is answered like /.
  auto index = http_exchange(bridge->port(),
                             "GET /?x=1 HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(index.head.find("Content-Security-Policy: default-src 'self'; script-src 'self';"),
            std::string::npos);
  // The policy lets the page connect to the media port from SetUp and to this bridge's own port.
  EXPECT_NE(
      index.head.find("connect-src http://localhost:4321 ws://127.0.0.1:" + std::to_string(bridge->port())),
      std::string::npos);
  EXPECT_NE(index.body.find("<script src=\"/__qb/links.js\"></script>"), std::string::npos);
  std::ifstream dist_index(fs::path(QB_FRONTEND_DIST) / "index.html");
  const std::string built(std::istreambuf_iterator<char>(dist_index), {});
  // The length must be that of the built page plus the tag, so nothing else was added or lost.
  EXPECT_EQ(index.body.size(), built.size() + std::string("<script src=\"/__qb/links.js\"></script>").size());

  auto links = http_exchange(
      bridge->port(), "GET /__qb/links.js HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(links.status, 200);
  EXPECT_NE(links.body.find("_blank"), std::string::npos);
  auto post =
      http_exchange(bridge->port(), "POST / HTTP/1.1\r\nHost: " + host() + "\r\nContent-Length: 0\r\n\r\n");
  // A method that the page's address does not serve gets 405, not the page.
  EXPECT_EQ(post.status, 405);
}

TEST_F(TestBridgeTest, RefusesAWrongTokenAForeignOriginAndAForeignHostBeforeTheUpgrade) {
  const std::string port = std::to_string(bridge->port());
  struct Case {
    std::string target, host, origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"/bridge?token=" + token, host(), "", 101},
      {"/bridge?token=" + token, "localhost:" + port, "http://localhost:" + port, 101},
      {"/bridge?token=" + token, host(), "http://127.0.0.1:5173", 101},
      {"/bridge", host(), "", 401},
      {"/bridge?token=", host(), "", 401},
      {"/bridge?token=" + token.substr(1), host(), "", 401},
      {"/bridge?token=" + token + "x", host(), "", 401},
      {"/bridge?tok=" + token, host(), "", 401},
      {"/bridge?token=" + token, host(), "null", 403},
      {"/bridge?token=" + token, host(), "https://127.0.0.1:" + port, 403},
      {"/bridge?token=" + token, host(), "http://evil.example", 403},
      {"/bridge?token=" + token, host(), "http://127.0.0.1.evil.example", 403},
      {"/bridge?token=" + token, host(), "quillbeam://app", 403},
      {"/bridge?token=" + token, "evil.example:" + port, "", 403},
      {"/bridge?token=" + token, "127.0.0.1:1", "", 403},
      {"/bridge?token=" + token, "", "", 403},
      {"/other?token=" + token, host(), "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " host=" + c.host + " origin=" + c.origin);
    std::string req = upgrade(c.target, c.host, c.origin);
    // An empty host in the table means no Host header at all, so the 8 characters of "Host: " and
    // its line end are taken out.
    if (c.host.empty()) req.replace(req.find("Host: \r\n"), 8, "");
    EXPECT_EQ(http_exchange(bridge->port(), req).status, c.status);
  }
}

TEST_F(TestBridgeTest, CarriesTheBridgeWithEchoedIdsAndItsTestOperations) {
  BridgeSocket s(bridge->port(), token, "http://" + host());
  ASSERT_TRUE(s.connected());
  // The id comes back in the form it was sent, first as a number and then as a text.
  EXPECT_EQ(ask(s, {{"op", "invoke"}, {"cmd", "echo_text"}, {"args", {{"text", "hola"}}}, {"id", 1}}),
            json({{"id", 1}, {"ok", "hola"}}));
  EXPECT_EQ(ask(s, {{"op", "invoke"}, {"cmd", "nope_nope_nope"}, {"id", "a"}}),
            json({{"id", "a"}, {"err", "Command nope_nope_nope not found"}}));
  EXPECT_EQ(ask(s, {{"op", "rm"}, {"id", 2}}), json({{"id", 2}, {"err", "unknown op \"rm\""}}));
  s.send("not json");
  // This answer has no id because none could be read from the text.
  EXPECT_EQ(json::parse(*s.receive()), json({{"err", "message is not JSON"}}));

  auto sub = ask(s, {{"op", "listen"}, {"event", "ev"}, {"id", 3}});
  ASSERT_TRUE(sub["ok"].is_number_unsigned());
  // Holds an escaped quote, an escaped backslash, a closing script tag, the line separator U+2028
  // and a template placeholder, which are texts that careless embedding in a script would change.
  const std::string payload = "{\"s\":\"q\\\" b\\\\ </script> \xE2\x80\xA8 ${x}\"}";
  s.send(json({{"op", "invoke"},
               {"cmd", "emit_back"},
               {"args", {{"event", "ev"}, {"payload", payload}}},
               {"id", 4}})
             .dump());
  // The event and the answer may come in either order.
  std::optional<std::string> event_text;
  for (int i = 0; i < 2; ++i) {
    auto m = s.receive();
    ASSERT_TRUE(m);
    // Searching backwards from position 0 tests for a prefix: an event starts with this key, an
    // answer here with its id.
    if (m->rfind("{\"event\"", 0) == 0) event_text = *m;
  }
  ASSERT_TRUE(event_text);
  // Compared as text, not as parsed JSON, because parsing would hide a payload that had been
  // escaped anew.
  EXPECT_EQ(*event_text, "{\"event\":\"ev\",\"payload\":" + payload + "}");

  // The next dialog's answer, as tokens; then none queued: cancelled.
  EXPECT_EQ(ask(s, {{"op", "test.dialog_answer"}, {"answer", {"/tmp/a.png", "/tmp/b.png"}}, {"id", 5}}),
            json({{"id", 5}, {"ok", nullptr}}));
  // Takes the answer queued just before; the page gets one token for each path.
  auto chosen = ask(s, {{"op", "dialog"}, {"options", {{"multiple", true}}}, {"id", 6}});
  ASSERT_EQ(chosen["ok"].size(), 2u);
  // Sends the second token back through a command to show that it leads to the second path and
  // that the order was kept.
  auto back =
      ask(s, {{"op", "invoke"}, {"cmd", "resolve_file"}, {"args", {{"token", chosen["ok"][1]}}}, {"id", 7}});
  EXPECT_EQ(back["ok"], "/tmp/b.png");
  // The queued answer was used up by the first dialog, so this one ends as cancelled.
  EXPECT_EQ(ask(s, {{"op", "dialog"}, {"options", json::object()}, {"id", 8}}),
            json({{"id", 8}, {"ok", nullptr}}));

  // The page subscribes before the drag is sent, so that there is a listener to deliver the event
  // to.
  EXPECT_TRUE(ask(s, {{"op", "listen"}, {"event", "drag-drop"}, {"id", 9}})["ok"].is_number());
  s.send(json({{"op", "test.drag"},
               {"event", "drag-drop"},
               {"payload", {{"paths", {"/tmp/c.txt"}}, {"position", {{"x", 1}, {"y", 2}}}}},
               {"id", 10}})
             .dump());
  std::optional<json> drop;
  // Two messages are due, the event and the answer, in either order; the one with an event is
  // kept.
  for (int i = 0; i < 2; ++i) {
    auto m = json::parse(*s.receive());
    if (m.contains("event")) drop = m;
  }
  ASSERT_TRUE(drop);
  EXPECT_EQ((*drop)["event"], "drag-drop");
  EXPECT_TRUE((*drop)["payload"]["paths"][0].get<std::string>().ends_with("/c.txt"));
  // Uses the subscription number that the first listen returned.
  EXPECT_EQ(ask(s, {{"op", "unlisten"}, {"event", "ev"}, {"sub", sub["ok"]}, {"id", 11}}),
            json({{"id", 11}, {"ok", nullptr}}));
}

TEST(HeadlessFixture, AMissingOrShortTokenExitsWith101) {
  qb::testing::TempDir dir;
  // The harness drops a variable whose value is empty, so the first row is a token that is not
  // set. The last has 31 characters, one too few.
  for (const std::string& env :
       {std::string("QB_TEST_BRIDGE_TOKEN="), std::string("QB_TEST_BRIDGE_TOKEN=short"),
        "QB_TEST_BRIDGE_TOKEN=" + std::string(31, 'x')}) {
    SCOPED_TRACE(env);
    Child c({host_harness::fixture_path(), "--headless", "--data-dir", (dir / "d").string()}, {env});
    EXPECT_EQ(c.wait_exit(), 101);
    // Returns without waiting long, since the output has ended by now, and shows that no address
    // was announced.
    EXPECT_FALSE(c.wait_line("TEST-BRIDGE"));
  }
  // The token on the command line counts for nothing.
  Child c({host_harness::fixture_path(), "--headless", "--data-dir", (dir / "d").string(),
           "QB_TEST_BRIDGE_TOKEN", std::string(40, 'x')},
          {"QB_TEST_BRIDGE_TOKEN="});
  EXPECT_EQ(c.wait_exit(), 101);
}

// The running process replaces its own image, so the pid must stay while the start-up lines appear
// a second time. Each check after the restart looks at output from the mark onwards.
TEST(HeadlessFixture, RestartsInTheSameProcessOnTheSamePortWithNoListenerLeftBehind) {
  qb::testing::TempDir dir;
  const std::string token = host_harness::make_token();
  // Fixed, so that the second start has to take the very port the first one held; a listener left
  // open would stand in its way.
  const std::string port = "47311";
  Child c({host_harness::fixture_path(), "--headless", "--test-bridge-port", port, "--data-dir",
           (dir / "d").string()},
          {"QB_TEST_BRIDGE_TOKEN=" + token});
  auto pid = c.wait_line("FIXTURE-PID");
  ASSERT_TRUE(pid);
  ASSERT_EQ(c.wait_line("TEST-BRIDGE"), "http://127.0.0.1:" + port + "/");
  const auto before = host_harness::listening_ports(c.pid());
  EXPECT_EQ(std::count(before.begin(), before.end(), 47311), 1);
  // Marks the end of the first start's output. Without it the waits below would find the old lines
  // and pass before the restart.
  const std::size_t mark = c.line_count();
  {
    BridgeSocket s(47311, token);
    ASSERT_TRUE(s.connected());
    // Sent directly and not through a helper that expects an answer, as none will come.
    s.send(R"({"op":"invoke","cmd":"restart_app","id":1})");
    EXPECT_FALSE(s.receive());  // never answered: the connection ends with the process image
  }
  // The same pid, printed again, shows a new image in the old process and not a second process.
  EXPECT_EQ(c.wait_line("FIXTURE-PID", mark), *pid);
  EXPECT_EQ(c.wait_line("TEST-BRIDGE", mark), "http://127.0.0.1:" + port + "/");
  BridgeSocket again(47311, token);
  ASSERT_TRUE(again.connected());
  again.send(R"({"op":"invoke","cmd":"echo_text","args":{"text":"otra vez"},"id":2})");
  EXPECT_EQ(json::parse(*again.receive()), json({{"id", 2}, {"ok", "otra vez"}}));
  auto after = host_harness::listening_ports(c.pid());
  std::sort(after.begin(), after.end());
  auto want = before;
  std::sort(want.begin(), want.end());
  // The number of listeners and the fixed port are compared, so other ports may change across the
  // restart.
  EXPECT_EQ(after.size(), want.size());
  EXPECT_EQ(std::count(after.begin(), after.end(), 47311), 1);
  // Zero means that the program ended by itself on SIGTERM; death by that signal would give 128 +
  // 15 = 143.
  EXPECT_EQ(c.stop(), 0);
  std::ifstream log(dir / "d" / "quillbeam.log");
  const std::string text(std::istreambuf_iterator<char>(log), {});
  // Counts the start lines in a log that both images wrote. Two of them show that the second start
  // added to the file and did not empty it.
  std::size_t starts = 0;
  for (auto at = text.find("[INIT] fixture start"); at != std::string::npos;
       at = text.find("[INIT] fixture start", at + 1))
    ++starts;
  EXPECT_EQ(starts, 2u);
  EXPECT_NE(text.find("[HOST] restarting"), std::string::npos);
}

}  // namespace
}  // namespace qb::desktop::host::test_bridge_test
