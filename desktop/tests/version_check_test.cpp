/*
 * Exercises build comparison, support-link filtering and the version request, then log export,
 * setting reads and the resolving of paths to reveal. The first two are plain function calls,
 * while the request tests run a coroutine on the fixture's io context against a local HTTP server.
 * A request goes out only to a hubra that is both in the live address set and in the settings'
 * trusted list, so those tests fill the live set before they call check(). The request limit runs
 * on the manual clock, and a separate real-time deadline ends a check that hangs.
 */
#include "desktop/src/commands/system/version_check.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "desktop/src/commands/system/system_commands.h"
#include "desktop/src/main/build_id.h"
#include "desktop/testing/http_fixture_server.h"
#include "desktop/tests/command_fixture.h"
#include "desktop/tests/env_scope.h"
#include "desktop/tests/zone_scope.h"

namespace qb::desktop::version_check_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::CommandTest;
using testing::FixtureResponse;
using testing::HttpFixtureServer;

// Both sides lose their "-dirty" endings, repeated ones included, before they are compared. What
// follows is a test for inequality, not for order: a different case, a shorter id or a misspelt
// suffix such as "-dirtY" counts as an update.
TEST(VersionCheck, DirtyBuildsCompareAsTheirCleanSelves) {
  struct Case {
    const char* current;
    const char* latest;
    bool update;
  };
  const Case cases[] = {
      {"6a78660d34", "6a78660d34", false},       {"6a78660d34-dirty", "6a78660d34", false},
      {"6a78660d34", "6a78660d34-dirty", false}, {"6a78660d34", "6a78660d34-dirty-dirty", false},
      {"6a78660d34", "6A78660D34", true},        {"6a78660d34", "6a78660d35", true},
      {"6a78660d34", "6a78660d3", true},         {"x-dirty", "x-dirtY", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(update_available(c.current, c.latest), c.update) << c.current << " " << c.latest;
  EXPECT_EQ(without_dirty_suffix("-dirty"), "");
}

// A missing or empty link gives an empty string, a link that passes comes back unchanged, and the
// rest fall back to the settings' support_url. Hosts match without regard to case, on the link's
// side and on the list's, but the scheme must be lower-case "https".
TEST(VersionCheck, OnlyAnHttpsLinkToASupportHostReachesThePage) {
  const UpdateCheckSettings settings{{}, {"t.me", "Telegram.Me"}, "https://soporte.example/chat"};
  const std::string builtin = settings.support_url;
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"https://t.me/quillbeam", "https://t.me/quillbeam"},
      {"https://T.ME/quillbeam?start=1", "https://T.ME/quillbeam?start=1"},
      {"https://telegram.me/x", "https://telegram.me/x"},
      {"https://t.me:443/x", "https://t.me:443/x"},
      {"http://t.me/quillbeam", builtin},
      {"HTTPS://t.me/quillbeam", builtin},
      {"https://evil.example/t.me", builtin},
      {"https://t.me.evil.example/", builtin},
      {"https://t.me@evil.example/", builtin},
      {"https://sub.t.me/", builtin},
      {"https://t.me/a b", builtin},
      {"https://t.me/\n", builtin},
      {"javascript:alert(1)", builtin},
      {"t.me/quillbeam", builtin},
  };
  for (const auto& [link, shown] : cases)
    EXPECT_EQ(support_link(link, settings), shown) << link.value_or("<none>");
  // With default settings no host is accepted, and the fallback itself is empty.
  EXPECT_EQ(support_link("https://evil.example/", UpdateCheckSettings{}), "");
}

// The check against a fake hubra node over real sockets; the request limit runs on the
// fixture's manual clock, which only a test that wants the limit moves.
struct VersionCheckTest : CommandTest {
  HttpFixtureServer hubra;
  // Built from hubra's URL, so it must stay declared after hubra: members are initialised in
  // declaration order.
  UpdateCheckSettings settings{{hubra.url("")}, {"t.me"}, "https://soporte.example/chat"};
  const std::string current{build_id()};

  // Runs one check to its end and returns the answer. The io context is driven in slices of at
  // most 10 ms so that `meanwhile` gets a turn between them, which lets a test move the manual
  // clock while a request is under way.
  CommandAnswer check(const std::function<void()>& meanwhile = {}) {
    std::optional<CommandAnswer> out;
    asio::co_spawn(io, check_latest_version_with(*state, clock, settings),
                   [&](std::exception_ptr e, CommandAnswer a) {
                     // Rethrown out of run_one_for, so an exception surfaces in the test instead
                     // of looking like a missing answer.
                     if (e) std::rethrow_exception(e);
                     out = std::move(a);
                   });
    // Real time on purpose: the sockets are real, and the manual clock may stand still for the
    // whole check.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!out && std::chrono::steady_clock::now() < until) {
      // A context that has run out of work stays stopped, and later run calls would return at once
      // without this.
      io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
      if (meanwhile) meanwhile();
    }
    EXPECT_TRUE(out) << "no answer";
    return out.value_or(std::unexpected(std::string("no answer")));
  }
  std::size_t version_requests() const {
    std::size_t n = 0;
    for (const auto& r : hubra.requests()) n += r.target == "/version";
    return n;
  }
  // A later call replaces the answer, which is how one test takes the server through several
  // replies.
  void reply(const std::string& body, int status = 200) {
    hubra.on("/version", FixtureResponse::text(body, "application/json", status));
  }
};

// Having nobody to ask is a success, not an error. `latest` repeats the current build so that no
// update shows, and "checked":false tells this apart from a real comparison.
TEST_F(VersionCheckTest, NoTrustedLiveHubraMeansNoRequestAndAnUncheckedAnswer) {
  const std::string unchecked = fmt::format(
      R"({{"current":"{0}","latest":"{0}","telegram_url":"","update_available":false,"checked":false}})",
      current);
  auto a = check();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, unchecked);
  // A live hubra that is not on the trusted list is never asked.
  HttpFixtureServer stranger;
  // The stranger offers a different build, so asking it would change the answer's text as well as
  // its own request list.
  stranger.on("/version", FixtureResponse::text(R"({"latest":"ffffffffff"})"));
  state->live_hubra_addresses->set({stranger.url("")});
  a = check();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->text, unchecked);
  EXPECT_TRUE(stranger.requests().empty());
  // Through the command table the build's own list decides, and it does not hold `stranger`.
  EXPECT_EQ(call("check_latest_version").text, unchecked);
  EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(VersionCheckTest, TheTrustedHubraIsAskedOnceAndItsAnswerCompared) {
  // Listed with a trailing "/": asked at one "/version", logged as held.
  const std::string entry = hubra.url("/");
  // The trusted list holds the same URL without the slash, so matching has to ignore a trailing
  // "/", and the request path must not become "//version".
  state->live_hubra_addresses->set({entry});
  // The unknown "extra" field is ignored. The "-dirty" ending stays in the `latest` that is passed
  // on, although the comparison disregards it.
  reply(fmt::format(R"({{"latest":"{}-dirty","telegram":"https://t.me/quillbeam","extra":[1]}})", current));
  // Taken before the check, so that earlier log lines are not counted below.
  const std::size_t mark = core::fixture::log_text().size();
  auto a = check();
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->text,
            fmt::format(R"({{"current":"{0}","latest":"{0}-dirty","telegram_url":"https://t.me/quillbeam",)"
                        R"("update_available":false,"checked":true}})",
                        current));
  ASSERT_EQ(hubra.requests().size(), 1u);
  EXPECT_EQ(hubra.requests()[0].method, "GET");
  EXPECT_EQ(hubra.requests()[0].target, "/version");
  if (core::fixture::log_file()) {
    EXPECT_EQ(
        core::fixture::log_count_since(
            mark, fmt::format("[UPDATE-CHECK] current={0} latest={0}-dirty update_available=false via={1}",
                              current, entry)),
        1);
  }

  // A newer build, a link off the support hosts, no link at all.
  reply(R"({"latest":"fedcba9876","telegram":"https://evil.example/"})");
  a = check();
  ASSERT_TRUE(a);
  // Compared with the real build id rather than with true, which keeps the test right even for a
  // build that has this very id.
  EXPECT_EQ(json::parse(a->text)["update_available"], current != "fedcba9876");
  EXPECT_EQ(json::parse(a->text)["telegram_url"], "https://soporte.example/chat");
  // A "telegram" that is not a string is treated as absent and the check still succeeds, whereas a
  // "latest" of the wrong type is an error.
  reply(R"({"latest":"fedcba9876","telegram":7})");
  EXPECT_EQ(json::parse(check()->text)["telegram_url"], "");
  reply(R"({"latest":"fedcba9876"})");
  EXPECT_EQ(json::parse(check()->text)["telegram_url"], "");
}

TEST_F(VersionCheckTest, EveryFailureHasItsText) {
  state->live_hubra_addresses->set({hubra.url("")});
  // Expected texts ending in ": " are prefixes, because the parser or the socket layer supplies
  // the rest; the others must match whole. The last reply announces 50 body bytes but sends 9, so
  // reading the body fails after a good status line.
  const std::pair<FixtureResponse, std::string> cases[] = {
      {FixtureResponse::text("gone", "text/plain", 404), "hubra returned 404 Not Found"},
      {FixtureResponse::text("busy", "text/plain", 503), "hubra returned 503 Service Unavailable"},
      {FixtureResponse::text(R"({"latest":12})"), "hubra /version missing 'latest'"},
      {FixtureResponse::text(R"({"latest":""})"), "hubra /version missing 'latest'"},
      {FixtureResponse::text(R"({"telegram":"https://t.me/x"})"), "hubra /version missing 'latest'"},
      {FixtureResponse::text(R"(["latest"])"), "hubra /version missing 'latest'"},
      {FixtureResponse::text("{"), "parse failed: "},
      {FixtureResponse::raw_bytes("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"latest\""),
       "read body failed: "},
  };
  for (const auto& [response, text] : cases) {
    hubra.on("/version", response);
    auto a = check();
    ASSERT_FALSE(a) << a->text;
    EXPECT_TRUE(a.error().starts_with(text)) << a.error();
    if (!text.ends_with(": ")) {
      EXPECT_EQ(a.error(), text);
    }
  }

  // No answer within 5 s of the clock.
  hubra.on("/version", FixtureResponse::no_answer());
  const std::size_t before = hubra.requests().size();
  bool moved = false;
  auto a = check([&] {
    // The clock moves only once the server has seen the new request, so the limit expires while
    // the answer is awaited. `moved` keeps later turns from advancing it again.
    if (!moved && hubra.requests().size() > before) {
      clock.advance(kVersionCheckLimit);
      moved = true;
    }
  });
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "request failed: timed out");

  // Nothing listens there.
  HttpFixtureServer* closed = new HttpFixtureServer();
  // The server is created to get a real local port and then destroyed, which leaves an address
  // where connecting fails.
  const std::string gone = closed->url("");
  delete closed;
  // The trusted list has to change along with the live set, or the address would be passed over
  // and the result would be an unchecked success.
  settings.trusted_hubras = {gone};
  state->live_hubra_addresses->set({gone});
  a = check();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().starts_with("request failed: ")) << a.error();
}

TEST_F(VersionCheckTest, WithTwoTrustedHubrasEachCallAsksOne) {
  HttpFixtureServer second;
  for (HttpFixtureServer* h : {&hubra, &second})
    h->on("/version", FixtureResponse::text(R"({"latest":"0123456789"})"));
  settings.trusted_hubras = {hubra.url(""), second.url("")};
  state->live_hubra_addresses->set({hubra.url(""), second.url("")});
  for (int i = 1; i <= 4; ++i) {
    ASSERT_TRUE(check());
    // The total over both servers is tested, not the split: after the third call it must be 3,
    // whichever hubra was picked.
    std::size_t asked = second.requests().size();
    for (const auto& r : hubra.requests()) asked += r.target == "/version";
    EXPECT_EQ(asked, static_cast<std::size_t>(i));
  }
}

// Binary mode keeps line ends and the 0xFF byte as they are on disk.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(CommandTest, TheLogIsCopiedIntoDownloadsUnderTheNodeAndTheLocalTime) {
  // The file name carries local time, so the zone is pinned to keep the expected name the same on
  // every machine.
  testing::ZoneScope zone("UTC");
  testing::EnvScope env;
  // Both variables point into the temporary folder, so the Downloads folder is looked up there and
  // not in the real home.
  env.set("HOME", (tmp / "home").string()).set("XDG_CONFIG_HOME", (tmp / "cfg").string());
  auto a = call("export_logs");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "No se encontro el archivo de log");

  // 0xFF is not valid UTF-8, so the export must copy bytes and not pass them through text
  // handling.
  std::ofstream(data_dir / "quillbeam.log", std::ios::binary) << "one\ntwo \xff\n";
  const std::string suffix = self.to_base58().substr(self.to_base58().size() - 8);
  // The fixture's clock reads 2023-11-14 22:13:20 UTC.
  const fs::path expected =
      tmp / "home" / "Downloads" / ("quillbeam-logs-" + suffix + "-20231114_221320.txt");
  a = call("export_logs");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, testing::json_string(expected.string()));
  EXPECT_EQ(read_all(expected), "one\ntwo \xff\n");
  // The same second again replaces the same file.
  std::ofstream(data_dir / "quillbeam.log", std::ios::binary | std::ios::app) << "three\n";
  EXPECT_EQ(call("export_logs").text, testing::json_string(expected.string()));
  EXPECT_EQ(read_all(expected), "one\ntwo \xff\nthree\n");
  // The source log is still complete: the export copies it and does not move it.
  EXPECT_EQ(read_all(data_dir / "quillbeam.log"), "one\ntwo \xff\nthree\n");
}

// An unknown key and a failed read both give an empty JSON string; a call without the key argument
// is an error.
TEST_F(CommandTest, ASettingReadsAsItsTextOrEmpty) {
  EXPECT_EQ(call("get_config_value", R"({"key":"never:stored"})").text, "\"\"");
  ASSERT_TRUE(store->set_config("media:custom_path", "/mnt/fotos \"2024\""));
  EXPECT_EQ(call("get_config_value", R"({"key":"media:custom_path"})").text, R"("/mnt/fotos \"2024\"")");
  EXPECT_FALSE(call("get_config_value", "{}").ok);
  // With the table gone the read itself fails, yet the command still answers with empty text.
  exec("DROP TABLE config");
  EXPECT_EQ(call("get_config_value", R"({"key":"media:custom_path"})").text, "\"\"");
}

TEST(RevealTarget, OnlyAnExistingAbsolutePathCanonicalised) {
  qb::testing::TempDir tmp;
  fs::create_directories(tmp / "a" / "b");
  std::ofstream(tmp / "a" / "f.txt") << "x";
  fs::create_symlink(tmp / "a", tmp / "link");
  // The temporary folder may itself lie behind a symlink, so expected paths are built from its
  // resolved form.
  const fs::path root = fs::canonical(tmp.path());

  auto folder = reveal_target((tmp / "a" / "b" / ".." / "b").string());
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->path, root / "a" / "b");
  EXPECT_TRUE(folder->folder);
  auto file = reveal_target((tmp / "link" / "f.txt").string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->path, root / "a" / "f.txt");
  EXPECT_FALSE(file->folder);
  // Empty, relative and missing paths are refused, and so is one that goes through a regular file.
  // The error repeats the path as it was given, unresolved.
  for (const std::string& bad : {std::string(), std::string("a/f.txt"), std::string("./a"),
                                 (tmp / "a" / "missing").string(), (tmp / "a" / "f.txt" / "x").string()})
    EXPECT_EQ(reveal_target(bad).error(), "Ruta no encontrada: " + bad);
}

}  // namespace
}  // namespace qb::desktop::version_check_test
