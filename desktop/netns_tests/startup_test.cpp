// The real program, --headless, on fresh data directories: what the first start leaves on
// disk and in the log, a second start, SIGTERM, and the fatal start-up table. Each test
// runs in a network namespace of its own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/testing/test_support.h"

extern char** environ;

namespace qb::desktop::startup_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for a sanitizer build on a busy machine; a lost event fails instead of hanging.
constexpr auto kPatience = 120s;

fs::path program() {
  if (const char* p = std::getenv("QB_QUILLBEAM")) return p;
  return fs::read_symlink("/proc/self/exe").parent_path() / "quillbeam";
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program as a child, its standard output and error in files of `dir`.
struct ProgramRun {
  pid_t pid = -1;
  fs::path out, err;

  // `cwd`, when not empty, is the folder the program starts in.
  ProgramRun(const fs::path& dir, std::vector<std::string> args, const fs::path& cwd = {})
      : out(dir / "stdout"), err(dir / "stderr") {
    std::vector<std::string> argv = {program().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string token = "QB_TEST_BRIDGE_TOKEN=" + std::string(48, 't');
    std::vector<char*> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(token.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    EXPECT_EQ(posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), env.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
  }
  ~ProgramRun() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // The exit status, or -1 when it did not end in time (or ended by a signal).
  int wait_exit() {
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  int stop() {
    ::kill(pid, SIGTERM);
    return wait_exit();
  }
};

// Waits until `file` holds `text` at or after byte `from`; false when the patience ran out
// first.
bool wait_for_text(const fs::path& file, const std::string& text, std::size_t from = 0) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < until) {
    if (read_text(file).find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string sqlite(const fs::path& db, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + db.string() + "' \"" + sql + "\"";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Each line of `expected` appears in the log, in this order.
void expect_in_order(const std::string& log, const std::vector<std::string>& expected) {
  std::size_t at = 0;
  for (const auto& e : expected) {
    const auto found = log.find(e, at);
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << e << "\n" << log;
    at = found + e.size();
  }
}

constexpr const char* kServing = "Media HTTP server running on 127.0.0.1:";

// How many threads of process `pid` carry the name `name` (as Linux keeps it, cut to 15).
int threads_named(pid_t pid, const std::string& name) {
  int n = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::string comm = read_text(t.path() / "comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    n += comm == name;
  }
  return n;
}

// One GET on the loopback media server; the status line of its answer.
std::string media_get(const std::string& port, const std::string& target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string req =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nConnection: close\r\n\r\n";
    (void)::write(fd, req.data(), req.size());
    char buf[512];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer.substr(0, answer.find("\r\n"));
}

TEST(StartupTest, FirstStartSecondStartAndStop) {
  ::qb::testing::TempDir tmp;
  const fs::path d = tmp.path() / "data";
  std::string key_before;
  {
    ProgramRun run(tmp.path(), {"--headless", "--data-dir", d.string()});
    ASSERT_TRUE(wait_for_text(d / "quillbeam.log", kServing)) << read_text(run.err);
    EXPECT_EQ(run.stop(), 0) << read_text(run.err);
    EXPECT_EQ(read_text(run.err).find("runtime error"), std::string::npos);
    EXPECT_EQ(read_text(run.err).find("Sanitizer"), std::string::npos);
  }
  for (const char* f : {"identity.key", "identity.mnemonic", "profile.bin"}) {
    struct stat st {};
    ASSERT_EQ(::stat((d / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  const fs::path db = d / "db" / "quillbeam.db";
  EXPECT_EQ(sqlite(db, "select value from config where key='group_stats:initialized'"), "1");
  EXPECT_EQ(sqlite(db, "select value from config where key='hls:legacy_fragments_cleared'"), "1");
  EXPECT_EQ(sqlite(db, "PRAGMA integrity_check"), "ok");

  const std::string log = read_text(d / "quillbeam.log");
  const auto port_at = log.find("Media server bound to port ");
  ASSERT_NE(port_at, std::string::npos);
  const std::string port = log.substr(port_at + 27, log.find('\n', port_at) - port_at - 27);
  const auto cap_at = log.find("[MEDIA-SERVER] disk concurrency cap = ");
  ASSERT_NE(cap_at, std::string::npos);
  const std::string cap = log.substr(cap_at + 38, log.find(' ', cap_at + 38) - cap_at - 38);
  expect_in_order(
      log, {"Media server bound to port " + port,
            "Vessa config loaded: enabled=false capacity=50GB bits=8 prefixes=[\"",
            "[VESSA-PATH] resolved root: " + (d / "vessa").string(),
            "[GROUP-STATS] Rebuilt rolling stats for 0 groups", "[MEDIA-SERVER] disk concurrency cap = ",
            kServing + port + " (disk concurrency cap: " + cap + ")"});
  EXPECT_EQ(log.find("[INIT] Fixed"), std::string::npos);
  key_before = read_text(d / "identity.key");

  // A second start keeps the identity and does not rebuild the statistics again. The media
  // server holds its 32 workers and no blocking thread until a request needs one, which
  // ends again once idle.
  fs::remove(d / "quillbeam.log");
  {
    ProgramRun run(tmp.path(), {"--headless", "--data-dir", d.string()});
    ASSERT_TRUE(wait_for_text(d / "quillbeam.log", kServing)) << read_text(run.err);
    const std::string served = read_text(d / "quillbeam.log");
    const auto at = served.find(kServing) + std::string_view(kServing).size();
    const std::string media_port = served.substr(at, served.find(' ', at) - at);
    EXPECT_EQ(threads_named(run.pid, "media-server-wo"), 32);
    EXPECT_EQ(media_get(media_port, "/media/" + std::string(64, 'a')), "HTTP/1.1 404 Not Found");
    EXPECT_GT(threads_named(run.pid, "media-server-wo"), 32);
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         !ended && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      ended = threads_named(run.pid, "media-server-wo") == 32;
    }
    EXPECT_TRUE(ended) << "the blocking thread did not end";
    EXPECT_EQ(run.stop(), 0);
  }
  EXPECT_EQ(read_text(d / "identity.key"), key_before);
  const std::string second = read_text(d / "quillbeam.log");
  EXPECT_EQ(second.find("[GROUP-STATS]"), std::string::npos);
  EXPECT_EQ(second.find("Generated new Ed25519 identity"), std::string::npos);
  EXPECT_EQ(sqlite(db, "PRAGMA integrity_check"), "ok");
}

// A headless node maps none of the window's libraries: the window is an object of its own.
TEST(StartupTest, AHeadlessNodeMapsNoWindowToolkit) {
  ::qb::testing::TempDir tmp;
  const fs::path d = tmp.path() / "data";
  ProgramRun run(tmp.path(), {"--headless", "--data-dir", d.string()});
  ASSERT_TRUE(wait_for_text(d / "quillbeam.log", kServing)) << read_text(run.err);
  const std::string maps = read_text(fs::path("/proc") / std::to_string(run.pid) / "maps");
  for (const char* lib :
       {"/quillbeam-window.so", "/libwebkit2gtk-", "/libjavascriptcoregtk-", "/libgtk-3.so"})
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  EXPECT_EQ(run.stop(), 0) << read_text(run.err);
}

// The fatal table: each broken start ends with 101 and its text, and logs nothing of it.
TEST(StartupTest, FatalTable) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    std::string text;
    bool log_expected;
  };
  const std::vector<Case> cases = {
      {"data dir is a file", [](const fs::path& d) { std::ofstream(d) << "x"; },
       "Failed to create data dir: ", false},
      {"bad phrase",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "identity.mnemonic") << "not a valid phrase at all";
       },
       "Failed to load identity: ", true},
      {"broken profile.bin",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "profile.bin", std::ios::binary) << std::string("\xff\xff\xff\xff\x0f", 5);
       },
       "Failed to load profile: ", true},
      {"db is a file",
       [](const fs::path& d) {
         fs::create_directories(d);
         std::ofstream(d / "db") << "x";
       },
       "Failed to open storage: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::qb::testing::TempDir tmp;
    const fs::path d = tmp.path() / "data";
    c.prepare(d);
    ProgramRun run(tmp.path(), {"--headless", "--data-dir", d.string()});
    EXPECT_EQ(run.wait_exit(), 101);
    const std::string err = read_text(run.err);
    EXPECT_EQ(err.rfind(c.text, 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    if (!c.log_expected) {
      EXPECT_FALSE(fs::exists(tmp.path() / "data" / "quillbeam.log"));
    } else {
      EXPECT_EQ(read_text(d / "quillbeam.log").find(c.text.substr(0, c.text.size() - 2)), std::string::npos);
    }
  }
}

// A group-statistics rebuild that fails leaves no marker, so the next start tries again.
TEST(StartupTest, AFailedGroupStatsRebuildIsTriedAgainAtTheNextStart) {
  ::qb::testing::TempDir tmp;
  const fs::path d = tmp.path() / "data";
  const fs::path db = d / "db" / "quillbeam.db";
  const auto start_until = [&](const std::string& line) {
    const std::size_t before = read_text(d / "quillbeam.log").size();
    ProgramRun run(tmp.path(), {"--headless", "--data-dir", d.string()});
    EXPECT_TRUE(wait_for_text(d / "quillbeam.log", kServing, before)) << read_text(run.err);
    EXPECT_NE(read_text(d / "quillbeam.log").find(line, before), std::string::npos) << line;
    EXPECT_EQ(run.stop(), 0) << read_text(run.err);
  };
  start_until("[GROUP-STATS] Rebuilt rolling stats for 0 groups");
  // A store made to fail: the statistics table refuses every row.
  sqlite(
      db,
      "delete from config where key='group_stats:initialized'; "
      "insert into messages (id, group_id, sender_peer_id, timestamp, text) values ('m1', 'g1', x'01', 1, "
      "'hola'); "
      "create trigger refuse before insert on group_stats begin select raise(abort, 'disk says no'); end;");
  start_until("[GROUP-STATS] Initial rebuild failed: ");
  EXPECT_EQ(sqlite(db, "select count(*) from config where key='group_stats:initialized'"), "0");
  sqlite(db, "drop trigger refuse");
  start_until("[GROUP-STATS] Rebuilt rolling stats for 1 groups");
  EXPECT_EQ(sqlite(db, "select value from config where key='group_stats:initialized'"), "1");
}

// --data-dir as the last argument is ignored; of two the first wins; XDG_DATA_HOME follows,
// when it is an absolute path; a relative one is ignored, as XDG says, for the home folder.
TEST(StartupTest, DataDirectoryRules) {
  ::qb::testing::TempDir tmp;
  const fs::path xdg = tmp.path() / "xdg";
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  {
    ProgramRun run(tmp.path(), {"--headless", "--data-dir"});
    ASSERT_TRUE(wait_for_text(xdg / "quillbeam" / "quillbeam.log", kServing)) << read_text(run.err);
    EXPECT_EQ(run.stop(), 0);
  }
  const fs::path home = tmp.path() / "home", started_in = tmp.path() / "started-in";
  fs::create_directories(started_in);
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/xdg", 1);
  {
    ProgramRun run(tmp.path(), {"--headless"}, started_in);
    EXPECT_TRUE(wait_for_text(home / ".local/share/quillbeam" / "quillbeam.log", kServing))
        << read_text(run.err);
    EXPECT_EQ(run.stop(), 0);
  }
  EXPECT_TRUE(fs::is_empty(started_in));
  if (old_home) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  const fs::path first = tmp.path() / "first", second = tmp.path() / "second";
  {
    ProgramRun run(tmp.path(), {"--headless", "--data-dir", first.string(), "--data-dir", second.string()});
    ASSERT_TRUE(wait_for_text(first / "quillbeam.log", kServing)) << read_text(run.err);
    EXPECT_EQ(run.stop(), 0);
  }
  EXPECT_FALSE(fs::exists(second));
  ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace qb::desktop::startup_test
