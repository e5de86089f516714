#include "desktop/src/platform/system_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/src/json_writer.h"
#include "base/testing/test_support.h"
#include "desktop/src/host/bridge_core.h"

namespace qb::desktop::platform::system_open_test {
namespace {

namespace fs = std::filesystem;

std::string open_request(const std::string& url) {
  std::string out;
  JsonWriter w(out);
  w.begin_object().key("op").string("open").key("url").string(url).end_object();
  return out;
}

// A fake xdg-open first on PATH that appends its arguments, one per line and a "--" after
// each call, to a log file.
struct FakeOpener {
  // The order of these members matters: log is made from dir, and old_path is read before the
  // constructor body changes PATH.
  qb::testing::TempDir dir;
  fs::path log = dir / "calls.log";
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";

  FakeOpener() {
    fs::create_directories(dir / "bin");
    const fs::path script = dir / "bin" / "xdg-open";
    // The quoted "$@" keeps an argument with spaces on one line. The temporary stream closes at
    // the end of the statement, so the script is complete before anything can run it.
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << log.string()
                          << "'\necho -- >> '" << log.string() << "'\n";
    // Without the execute permission the lookup on PATH would pass over this script.
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("PATH", ((dir / "bin").string() + ":" + old_path).c_str(), 1);
  }
  ~FakeOpener() { ::setenv("PATH", old_path.c_str(), 1); }

  // The log does not exist until the first call; the stream then fails to open and the result is
  // an empty text.
  std::string text() const {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Waits until `calls` calls are logged (bounded, so a lost call fails instead of hanging).
  std::string wait_calls(std::size_t calls) const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      std::string t = text();
      std::size_t n = 0;
      // The search goes on 3 characters later, the length of the mark, so "a\n--\nb\n--\n" counts
      // as 2 calls.
      for (std::size_t at = t.find("--\n"); at != std::string::npos; at = t.find("--\n", at + 3)) ++n;
      // When time runs out the text so far is returned, and the caller's comparison shows what was
      // missing.
      if (n >= calls || std::chrono::steady_clock::now() > give_up) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
};

TEST(SystemOpen, LinksReachXdgOpenAsOneArgumentEach) {
  FakeOpener fake;
  host::BridgeCore core{host::BridgeServices{{},
                                             [](const std::string& url) -> std::expected<void, std::string> {
                                               auto r = open_url_with_system(url);
                                               if (!r) return std::unexpected(r.error().text());
                                               return {};
                                             },
                                             {}}};
  const host::PageId page = core.add_page({});
  struct Case {
    std::string url;
    bool opened;
  };
  // The accepted rows hold characters a shell would act on. If one stood between the bridge and
  // the program, the & would split the command and $(touch${IFS}x) would run; each address must
  // arrive unchanged instead.
  const std::vector<Case> cases = {
      {"https://example.org/a?b=c&d='e'", true},
      {"mailto:a@example.org;$(touch${IFS}x)", true},
      {"tel:+34600000000", true},
      {"file:///etc/passwd", false},
      {"https://x.org/ --help", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
  };
  std::string want;
  std::size_t calls = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto req = host::parse_bridge_request(open_request(c.url));
    ASSERT_TRUE(req);
    // Stays empty if the callback is not called, which also means that the answer has to come
    // before handle returns.
    std::optional<host::BridgeAnswer> got;
    core.handle(page, std::move(*req), [&](host::BridgeAnswer a) { got = a; });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->ok, c.opened) << got->text;
    if (c.opened) {
      // An address followed by the mark proves a single argument: a split one would take two lines
      // before it.
      want += c.url + "\n--\n";
      ++calls;
      // One at a time, so that the log's order is the calls' order.
      EXPECT_EQ(fake.wait_calls(calls), want);
    }
  }
  // Refused addresses add nothing to want, so the log must still hold just the accepted ones.
  EXPECT_EQ(fake.text(), want);
}

TEST(SystemOpen, AProgramThatIsMissingIsAnError) {
  EXPECT_FALSE(spawn_detached({"qb-no-such-program-anywhere"}));
  // An empty list names no program and is an error too, not a start that does nothing.
  EXPECT_FALSE(spawn_detached({}));
}

}  // namespace
}  // namespace qb::desktop::platform::system_open_test
