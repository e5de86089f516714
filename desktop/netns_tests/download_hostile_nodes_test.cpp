// A hostile holder among real programs: A sends a 24 MiB file into a group C joined, and a
// js-libp2p peer (tests/interop/hostile_media.mjs) that holds the same file connects to C as
// one more user peer. For each lie it can tell (a huge or a wrong total, chunks too long,
// too short, empty or for another offset, a MIME text with a line break) C opens the item:
// the download must complete from A, nothing the liar sent may reach C's disk, and C's media
// server must answer with a checked type. Between cases C frees the group's media so that
// the next case downloads again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/media/blob_writes.h"
#include "core/src/node/network_settings.h"
#include "desktop/netns_tests/program_nodes.h"
#include "p2p/src/transport/pnet.h"
#include "p2p/tests/js_peer.h"

namespace qb::desktop::download_hostile_nodes_test {
namespace {

namespace fs = std::filesystem;
namespace ph = program_harness;
using json = nlohmann::json;
using testing::ProgramPeer;
using testing::program_nodes::file_sha256;
using testing::program_nodes::lines_with;
using testing::program_nodes::run_tool;
using testing::program_nodes::write_random_file;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kChunk = 2 * kMiB;
// Twelve whole chunks and a short last one, above the size that goes to the chunked path.
constexpr std::uint64_t kFileSize = 24 * kMiB + 12345;
constexpr const char* kGroupName = "Muestras";
constexpr const char* kFileName = "muestra.bin";
constexpr const char* kMime = "application/octet-stream";
// The debug level of the scheduler shows why an answer was refused.
constexpr const char* kLogFilter = "quillbeam=info,libp2p=info,quillbeam_desktop::download_scheduler=debug";
// One download of 24 MiB on loopback, with room for a sanitizer build on a busy machine.
constexpr std::chrono::milliseconds kCasePatience = 120s;

// The hostile holder as a child process: its JSON lines are collected by a thread of its
// own, so that waits on them run beside the programs' bridges. Stopped by the end of its
// stdin; killed when it does not stop in time.
class HostileHolder {
 public:
  HostileHolder(const fs::path& file, const std::string& mime) {
    int in_pipe[2], out_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      return;
    }
    const fs::path dir = p2p::testing::interop_dir("interop");
    std::vector<std::string> argv = {
        "node", "--import", "./polyfill.mjs", "hostile_media.mjs", file.string(), "honest", mime};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("QB_PSK_FILE=" + p2p::PreSharedKey(core::NetworkSettings::built_in().psk).to_key_file());
    auto args = ph::c_strings(argv);
    auto vars = ph::c_strings(env);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    const bool spawned = ::posix_spawnp(&pid_, "node", &fa, nullptr, args.data(), vars.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    if (!spawned) {
      pid_ = -1;
      ::close(in_pipe[1]);
      ::close(out_pipe[0]);
      return;
    }
    stdin_ = in_pipe[1];
    reader_ = std::thread([this, fd = out_pipe[0]] { read_lines(fd); });
  }
  ~HostileHolder() { stop(); }
  HostileHolder(const HostileHolder&) = delete;
  HostileHolder& operator=(const HostileHolder&) = delete;

  bool spawned() const { return pid_ > 0; }

  bool command(const std::string& line) {
    if (stdin_ < 0) return false;
    const std::string l = line + "\n";
    return ::write(stdin_, l.data(), l.size()) == static_cast<ssize_t>(l.size());
  }
  std::size_t count() const {
    std::lock_guard l(mu_);
    return lines_.size();
  }
  std::vector<json> lines_from(std::size_t from) const {
    std::lock_guard l(mu_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines_.size())), lines_.end()};
  }
  // The first line at index `from` or later that `match` accepts; none when the output
  // ended or the patience ran out first.
  std::optional<json> wait_line(const std::function<bool(const json&)>& match, std::size_t from = 0,
                                std::chrono::milliseconds patience = 30s) {
    std::unique_lock l(mu_);
    std::optional<json> found;
    cv_.wait_for(l, patience, [&] {
      for (std::size_t i = from; i < lines_.size(); ++i) {
        if (match(lines_[i])) {
          found = lines_[i];
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  // A mode switch, confirmed by the holder.
  bool switch_mode(const std::string& mode) {
    const std::size_t from = count();
    if (!command("mode " + mode)) return false;
    auto line = wait_line(
        [&](const json& j) { return j.value("event", "") == "mode" || j.value("event", "") == "error"; },
        from);
    return line && line->value("mode", "") == mode;
  }

  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      const bool ended = ph::wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s);
      if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        json j = json::parse(pending.substr(0, end), nullptr, false);
        pending.erase(0, end + 1);
        if (j.is_discarded() || !j.is_object()) continue;
        std::lock_guard l(mu_);
        lines_.push_back(std::move(j));
        cv_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> lines_;
  bool ended_ = false;
};

// What the liar does wrong, and so what C must refuse.
enum class Lie { total, chunk, mime };

struct LieCase {
  const char* name;
  const char* mode;
  Lie lie;
  // A text of the line in C's log that refuses the lie (after "from <liar>").
  std::string refusal;
};

class DownloadHostileNodesTest : public testing::ProgramNodesTest {
 protected:
  void SetUp() override {
    ProgramNodesTest::SetUp();
    ::setenv(log::kFilterEnv, kLogFilter, 1);  // the programs inherit it
  }
  void TearDown() override {
    ProgramNodesTest::TearDown();
    ::unsetenv(log::kFilterEnv);
  }
  void before_stop() override {
    if (holder_) holder_->stop();
  }

  fs::path partmeta_of(const ProgramPeer& n) const { return n.dir / "media" / (cid_ + ".partmeta"); }
  fs::path part_of(const ProgramPeer& n) const { return n.dir / "media" / (cid_ + ".part"); }

  // The media server's answer for the file: its status and header lines and the SHA-256 of
  // its body.
  struct Served {
    std::vector<std::string> head;
    std::string body_sha;
  };
  std::optional<Served> fetch_served(ProgramPeer& n, const std::string& label) {
    auto port = n.call("get_media_server_port");
    if (!port || !port->is_number()) return std::nullopt;
    const fs::path head_file = tmp_ / ("head-" + label);
    auto sum =
        run_tool(fmt::format("curl -sS --max-time 30 -D '{}' 'http://127.0.0.1:{}/media/{}' | sha256sum",
                             head_file.string(), port->get<int>(), cid_));
    if (!sum) return std::nullopt;
    Served out;
    out.body_sha = sum->substr(0, sum->find(' '));
    std::istringstream head(ph::read_text(head_file));
    for (std::string line; std::getline(head, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) out.head.push_back(line);
    }
    return out;
  }

  std::string group_id_;
  std::string cid_;
  std::unique_ptr<HostileHolder> holder_;
};

TEST_F(DownloadHostileNodesTest, EveryLieOfAHostileHolderLeavesTheHonestDownloadWhole) {
  if (!p2p::testing::interop_installed("interop")) GTEST_SKIP() << "scripts/setup installs tests/interop";

  const fs::path files = tmp_ / "files";
  fs::create_directories(files);
  const fs::path file = files / kFileName;
  cid_ = write_random_file(file, kFileSize, 24);
  const std::string prefix = cid_.substr(0, 16);
  const std::string size_text = std::to_string(kFileSize);

  ProgramPeer& a = start_node("A", nullptr);
  ProgramPeer& c = start_node("C", nullptr);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_for_mesh()) << "A and C did not find each other";
  ASSERT_TRUE(c.bridge->listen("media-ready"));

  section("A sends the file into the group C joined", [&] {
    group_id_ = create_group_and_join(a, kGroupName, {&c});
    ASSERT_FALSE(group_id_.empty());
    auto tokens = a.bridge->choose_files({file.string()});
    ASSERT_EQ(tokens.size(), 1u);
    auto view =
        a.call("send_media_file", {{"groupId", group_id_}, {"filePath", tokens[0]}, {"mimeType", kMime}});
    ASSERT_TRUE(view);
    ASSERT_EQ(view->value("media_cid", ""), cid_);
    ASSERT_TRUE(
        c.wait_sql(fmt::format("select media_size from messages where media_cid='{}'", cid_), size_text))
        << "C never stored the message with its size";
  });
  ASSERT_FALSE(HasFailure());

  PeerId liar;
  section("the hostile holder connects to C as a user peer", [&] {
    holder_ = std::make_unique<HostileHolder>(file, kMime);
    ASSERT_TRUE(holder_->spawned()) << "node did not start";
    auto hello = holder_->wait_line([](const json& j) { return j.contains("addrs"); });
    ASSERT_TRUE(hello) << "the holder never listened";
    EXPECT_EQ(hello->value("cid", ""), cid_);
    EXPECT_EQ(hello->value("size", std::uint64_t{0}), kFileSize);
    auto parsed = PeerId::parse(hello->value("peer", ""));
    ASSERT_TRUE(parsed);
    liar = *parsed;
    const std::size_t from = holder_->count();
    const std::size_t mark = c.program->log_mark();
    ASSERT_TRUE(holder_->command("dial " + c.address().to_string()));
    auto dialed = holder_->wait_line(
        [](const json& j) { return j.value("event", "") == "dialed" || j.value("event", "") == "error"; },
        from);
    ASSERT_TRUE(dialed && dialed->value("event", "") == "dialed") << (dialed ? dialed->dump() : "no answer");
    EXPECT_TRUE(c.program->wait_log("peer " + liar.to_base58() + " via", mark))
        << "C never logged the holder's connection";
  });
  ASSERT_FALSE(HasFailure());

  const std::string liar_text = liar.to_base58();
  const std::string folder = core::media::group_folder_name(group_id_, kGroupName);
  const std::vector<LieCase> cases = {
      {"a total of 2^62 bytes", "meta-huge", Lie::total,
       fmt::format("for {} names {}B: total size does not match", prefix, std::uint64_t{1} << 62)},
      {"a total one byte more", "meta-wrong-size", Lie::total,
       fmt::format("for {} names {}B: total size does not match", prefix, kFileSize + 1)},
      {"chunks one byte too long", "chunk-long", Lie::chunk, ": wrong length "},
      {"chunks one byte too short", "chunk-short", Lie::chunk, ": wrong length "},
      {"empty chunks", "chunk-empty", Lie::chunk, ": wrong length 0 (wanted "},
      {"chunks of another offset", "chunk-other-offset", Lie::chunk, ": chunk offset mismatch: asked "},
      {"a MIME text with a line break", "mime-crlf", Lie::mime, ""},
  };

  for (const LieCase& lie : cases) {
    section(lie.name, [&] {
      ASSERT_TRUE(holder_->switch_mode(lie.mode)) << lie.mode;
      const std::size_t mark = c.program->log_mark();
      const std::size_t served_from = holder_->count();
      const std::size_t events_from = c.bridge->events().size();
      ASSERT_TRUE(c.call("fetch_media_on_demand",
                         {{"cid", cid_}, {"groupId", group_id_}, {"author", a.peer.to_base58()}}));

      // Every record written on the way names the true total and a checked type.
      std::set<std::string> recorded;
      const bool completed = ph::wait_until(
          [&] {
            json record = json::parse(ph::read_text(partmeta_of(c)), nullptr, false);
            if (record.is_object())
              recorded.insert(record.value("total_size", json()).dump() + " " +
                              record.value("mime_type", json()).dump());
            return !lines_with(c.program->log(), mark, {"Download complete: " + prefix}).empty();
          },
          kCasePatience);
      ASSERT_TRUE(completed) << "C never completed the download";
      EXPECT_TRUE(c.bridge->wait_event(
          "media-ready", [&](const json& p) { return p == cid_; }, events_from, 10s))
          << "C never announced the file";
      for (const std::string& r : recorded)
        EXPECT_EQ(r, size_text + " \"" + kMime + "\"") << "a record named " << r;

      const std::string log = c.program->log();
      EXPECT_EQ(lines_with(log, mark, {"Download complete: " + prefix}).size(), 1u);
      EXPECT_TRUE(lines_with(log, mark, {"CID mismatch"}).empty()) << "bad bytes reached the part file";
      EXPECT_FALSE(lines_with(log, mark, {"Trying V2 meta for " + prefix, liar_text}).empty())
          << "the holder was not one of C's candidates";
      const auto allocated = lines_with(log, mark, {"Pre-allocated " + prefix + " to "});
      ASSERT_EQ(allocated.size(), 1u);
      EXPECT_NE(allocated[0].find(" to " + size_text + " bytes"), std::string::npos) << allocated[0];
      EXPECT_TRUE(lines_with(log, mark, {"X-Evil"}).empty()) << "a peer's text broke a log line";

      // What the liar was asked, and that C refused what it answered.
      std::size_t metas = 0, chunks = 0;
      for (const json& j : holder_->lines_from(served_from)) {
        if (j.value("event", "") != "served") continue;
        metas += j.value("kind", "") == "meta";
        chunks += j.value("kind", "") == "chunk";
      }
      std::printf("[ liar     ] %s: asked for the size %zu times and for %zu chunks\n", lie.mode, metas,
                  chunks);
      EXPECT_GE(metas, 1u) << "the holder was never asked for the size";
      if (lie.lie == Lie::total) {
        EXPECT_EQ(chunks, 0u) << "a peer that named another total joined the transfer";
        EXPECT_FALSE(lines_with(log, mark, {"V2 meta from " + liar_text, lie.refusal}).empty())
            << "no refusal of the total";
      }
      if (lie.lie == Lie::chunk) {
        EXPECT_GE(chunks, 1u) << "the holder was never asked for a chunk";
        const auto refused = lines_with(log, mark, {" error from " + liar_text, lie.refusal});
        EXPECT_FALSE(refused.empty()) << "no refusal of the liar's chunks";
        for (const auto& line : lines_with(log, mark, {" error from " + liar_text}))
          EXPECT_NE(line.find(lie.refusal), std::string::npos) << line;
      }
      if (lie.lie == Lie::mime) {
        EXPECT_FALSE(
            lines_with(log, mark, {"V2 meta OK from " + liar_text, size_text + "B, " + kMime}).empty())
            << "the liar's answer was not taken with a checked type";
      }

      // Filed where the group's files go, with the right bytes and a checked type beside.
      const std::string rel =
          c.sql(fmt::format("select relative_path from media_index where cid='{}'", cid_));
      EXPECT_EQ(rel, folder + "/" + kFileName);
      EXPECT_EQ(file_sha256(c.dir / "media" / rel), cid_) << "C filed other bytes";
      EXPECT_EQ(ph::read_text(c.dir / "media" / folder / (cid_ + ".mime")), kMime);
      EXPECT_FALSE(fs::exists(part_of(c)));
      EXPECT_FALSE(fs::exists(partmeta_of(c)));

      auto served = fetch_served(c, lie.mode);
      ASSERT_TRUE(served) << "C's media server did not answer";
      ASSERT_FALSE(served->head.empty());
      EXPECT_NE(served->head[0].find(" 200"), std::string::npos) << served->head[0];
      EXPECT_EQ(served->body_sha, cid_);
      int types = 0, nosniff = 0;
      for (const auto& h : served->head) {
        types += h.starts_with("Content-Type:");
        nosniff += h == "X-Content-Type-Options: nosniff";
        if (h.starts_with("Content-Type:")) {
          EXPECT_EQ(h, std::string("Content-Type: ") + kMime);
        }
        EXPECT_FALSE(h.starts_with("X-Evil")) << "a peer's text became a header";
      }
      EXPECT_EQ(types, 1);
      EXPECT_EQ(nosniff, 1);

      // Freed again, so that the next case downloads.
      auto removed = c.call("delete_group_media", {{"groupId", group_id_}});
      ASSERT_TRUE(removed);
      EXPECT_EQ(*removed, 1);
      EXPECT_EQ(c.sql(fmt::format("select count(*) from media_index where cid='{}'", cid_)), "0");
      EXPECT_FALSE(fs::exists(c.dir / "media" / folder / kFileName));
    });
    if (HasFatalFailure()) break;
  }

  section("the holder's lies cost C nothing", [&] {
    EXPECT_TRUE(c.program->running());
    EXPECT_EQ(c.sql(fmt::format("select count(*) from messages where media_cid='{}'", cid_)), "1");
  });

  print_outcomes();
}

}  // namespace
}  // namespace qb::desktop::download_hostile_nodes_test
