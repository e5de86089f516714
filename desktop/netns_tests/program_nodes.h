// Several real programs side by side, for the tests of what users do together: each node
// is `quillbeam --headless` on a folder of its own, with its identity made before its start
// (so the others know its peer id), driven over its test bridge and checked with the sqlite3
// shell on its store file. Beside them R, one of our network tasks inside the test process,
// which publishes what no program would (forged records) and watches what they send. The
// programs find each other on 127.0.0.1 (local discovery, the loopback switch on). The cases
// of a test run in order on the same nodes, as a user's session would; each is a section
// whose outcome is listed at the end.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include "base/src/encoding.h"
#include "core/src/identity/identity.h"
#include "desktop/netns_tests/task_fixture.h"
#include "desktop/testing/http_fixture_server.h"
#include "desktop/testing/program_harness.h"

namespace qb::desktop::testing {

namespace program_nodes {
namespace fs = std::filesystem;
namespace ph = program_harness;
using json = nlohmann::json;

inline std::string upper_hex(ByteSpan bytes) {
  std::string h = hex_encode(bytes);
  for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return h;
}

// The output of a shell command, or none when it failed.
inline std::optional<std::string> run_tool(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  return ::pclose(p) == 0 ? std::optional(out) : std::nullopt;
}

// An MP4 as cameras write it: the movie box after the media data, a key frame each second.
// `noise` makes the frames incompressible, so a few seconds give hundreds of megabytes.
inline bool make_video(const fs::path& out, int seconds, const std::string& size, bool noise) {
  const std::string filter = noise ? " -vf noise=alls=30:allf=t" : "";
  return run_tool(fmt::format("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size={}:rate=30{} -t {} "
                              "-c:v libx264 -preset ultrafast -qp 0 -g 30 -pix_fmt yuv420p '{}' 2>&1",
                              size, filter, seconds, out.string()))
      .has_value();
}

// Writes `size` pseudo-random bytes (incompressible, distinct per seed); their SHA-256.
inline std::string write_random_file(const fs::path& p, std::uint64_t size, std::uint64_t seed) {
  constexpr std::size_t kBlock = 1 << 20;
  std::mt19937_64 rng(seed);
  Sha256Hasher h;
  std::ofstream out(p, std::ios::binary);
  std::vector<std::uint64_t> block(kBlock / 8);
  for (std::uint64_t left = size; left > 0;) {
    for (auto& v : block) v = rng();
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kBlock));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(block.data());
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(n));
    h.update(ByteSpan(bytes, n));
    left -= n;
  }
  return h.finish_hex();
}

// The SHA-256 of a file's bytes as lower-case hex; "<unreadable>" when it cannot be opened.
inline std::string file_sha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<unreadable>";
  Sha256Hasher h;
  std::vector<char> block(1 << 20);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    h.update(
        ByteSpan(reinterpret_cast<const std::uint8_t*>(block.data()), static_cast<std::size_t>(in.gcount())));
    if (in.eof()) break;
  }
  return h.finish_hex();
}

// The lines of `log` at or after byte `from` that contain every text of `needles`.
inline std::vector<std::string> lines_with(const std::string& log, std::size_t from,
                                           std::initializer_list<std::string> needles) {
  std::vector<std::string> out;
  std::istringstream in(log.substr(std::min(from, log.size())));
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (const auto& n : needles) all = all && line.find(n) != std::string::npos;
    if (all) out.push_back(line);
  }
  return out;
}
}  // namespace program_nodes

// One program node: its folder, identity, the running program, its bridge and its TCP
// listen port.
struct ProgramPeer {
  std::string label;
  std::filesystem::path dir;
  PeerId peer;
  std::unique_ptr<program_harness::ProgramNode> program;
  std::unique_ptr<program_harness::BridgeClient> bridge;
  std::uint16_t tcp_port = 0;

  std::filesystem::path db() const { return dir / "db" / "quillbeam.db"; }
  std::string peer_hex() const { return program_nodes::upper_hex(peer.to_bytes()); }
  p2p::Multiaddr address() const {
    return p2p::Multiaddr::parse(fmt::format("/ip4/127.0.0.1/tcp/{}/p2p/{}", tcp_port, peer.to_base58()))
        .value();
  }

  // The command's value; a failure of the test otherwise, which names a command that is
  // not built yet as such.
  std::optional<nlohmann::json> call(const std::string& cmd,
                                     const nlohmann::json& args = nlohmann::json::object()) {
    auto answer = bridge->call(cmd, args);
    if (answer) return *answer;
    if (answer.error() == "Command " + cmd + " not found") {
      ADD_FAILURE() << "`" << cmd << "` is not built yet (the program answers \"" << answer.error()
                    << "\"), asked on " << label;
    } else {
      ADD_FAILURE() << cmd << " on " << label << " failed: " << answer.error();
    }
    return std::nullopt;
  }
  // The command's error text; a failure when it succeeded or is not built.
  std::optional<std::string> refusal(const std::string& cmd, const nlohmann::json& args) {
    auto answer = bridge->call(cmd, args);
    if (answer) {
      ADD_FAILURE() << cmd << " on " << label << " succeeded with " << answer->dump()
                    << "; a refusal was expected";
      return std::nullopt;
    }
    if (answer.error() == "Command " + cmd + " not found") {
      ADD_FAILURE() << "`" << cmd << "` is not built yet, asked on " << label;
      return std::nullopt;
    }
    return answer.error();
  }
  std::string sql(const std::string& statement) const {
    auto out = program_harness::sqlite3_cli(db(), statement);
    EXPECT_TRUE(out) << "sqlite3 on " << label << " failed: " << statement;
    return out.value_or("<sqlite3 failed>");
  }
  // Waits until `statement` gives `expected`.
  bool wait_sql(const std::string& statement, const std::string& expected) const {
    return program_harness::wait_until(
        [&] { return program_harness::sqlite3_cli(db(), statement) == expected; });
  }
  bool wait_log(const std::string& text) { return program->wait_log(text).has_value(); }
};

// A program held stopped with SIGSTOP, as a peer that stopped answering, until resumed or
// until the end of the scope, so that no failure leaves it stopped for the teardown.
class Paused {
 public:
  explicit Paused(const ProgramPeer& n) : pid_(n.program->pid()) { ::kill(pid_, SIGSTOP); }
  ~Paused() { resume(); }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

class ProgramNodesTest : public TaskTest {
 protected:
  void SetUp() override {
    TaskTest::SetUp();  // the loopback switch, which the programs inherit
    work_.emplace(io_.get_executor());
    io_thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    before_stop();
    if (r_)
      on_r<bool>([this]() -> Task<bool> {
        co_await r_->stop();
        co_return true;
      });
    r_.reset();
    for (auto& n : nodes_) n.bridge.reset();
    if (shaped_) (void)program_nodes::run_tool("tc qdisc del dev lo root 2>&1");
    for (auto& n : nodes_) {
      if (!n.program) continue;
      EXPECT_EQ(n.program->stop(), 0) << n.label << " stderr:\n" << n.program->stderr_text();
      const std::string err = n.program->stderr_text();
      EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << n.label << ":\n" << err;
      EXPECT_EQ(err.find("runtime error"), std::string::npos) << n.label << ":\n" << err;
    }
    work_.reset();
    io_.stop();
    io_thread_.join();
    TaskTest::TearDown();
  }
  // What a test started on R's strand beside R, stopped before R.
  virtual void before_stop() {}

  // Runs `body` on R's strand and waits for its value, bounded by the patience.
  template <class T>
  std::optional<T> on_r(std::function<Task<T>()> body) {
    auto done = asio::co_spawn(strand_, std::move(body), asio::use_future);
    if (done.wait_for(program_harness::kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "R did not finish a step within the patience";
      return std::nullopt;
    }
    return done.get();
  }

  // A program node on a folder of its own; `hubra` (when given) is its hubra list.
  // `prepare` runs on the folder before the start.
  ProgramPeer& start_node(const std::string& label, const HttpFixtureServer* hubra,
                          const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    ProgramPeer n;
    n.label = label;
    n.dir = tmp_ / label;
    std::filesystem::create_directories(n.dir);
    auto identity = core::load_or_create_identity(n.dir);
    EXPECT_TRUE(identity) << label;
    n.peer = core::peer_id_of_keypair(*identity);
    // A first store open clears the peer lists, so the hubra list is written after `prepare`.
    if (prepare) prepare(n.dir);
    if (hubra) std::ofstream(n.dir / "hubra_nodes.txt") << hubra->url("") << "\n";
    launch(n, 0);
    nodes_.push_back(std::move(n));
    return nodes_.back();
  }

  // SIGKILL, as a crash or a power cut would end it; a sanitizer report of the ended run
  // fails the test, since the restart's output replaces it.
  void kill_node(ProgramPeer& n) {
    n.bridge.reset();
    ::kill(n.program->pid(), SIGKILL);
    EXPECT_EQ(n.program->wait_exit(), 128 + SIGKILL) << n.label << " did not die of the kill";
    const std::string err = n.program->stderr_text();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << n.label << ":\n" << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << n.label << ":\n" << err;
  }
  // Starts `n` again on its folder; false when it did not come up (the failure is reported).
  bool restart_node(ProgramPeer& n) {
    launch(n, n.program->log_mark());
    return n.bridge && n.tcp_port != 0;
  }

  // The first way of slowing the loopback that this kernel accepts, tried and removed
  // again; empty when it offers none. A token bucket is no substitute: its drops starve
  // the programs' QUIC connections.
  std::string probe_loopback_shape() {
    for (const char* shape : {"netem delay 10ms"}) {
      if (program_nodes::run_tool(fmt::format("tc qdisc add dev lo root {} 2>&1", shape))) {
        (void)program_nodes::run_tool("tc qdisc del dev lo root 2>&1");
        return shape;
      }
    }
    return {};
  }
  // Slows the loopback with `shape` until the test ends.
  bool shape_loopback(const std::string& shape) {
    shaped_ = program_nodes::run_tool(fmt::format("tc qdisc add dev lo root {} 2>&1", shape)).has_value();
    return shaped_;
  }

  // Runs the program on `n`'s folder, with a bridge and its TCP port found from the log at
  // or after byte `mark`; what did not come up is reported and left unset.
  void launch(ProgramPeer& n, std::size_t mark) {
    n.bridge.reset();
    n.tcp_port = 0;
    program_harness::ProgramOptions options;
    options.data_dir = n.dir;
    n.program = std::make_unique<program_harness::ProgramNode>(std::move(options));
    const auto port = n.program->wait_bridge_port();
    EXPECT_TRUE(port) << n.label << " has no test bridge; it " << n.program->report();
    if (port) n.bridge = std::make_unique<program_harness::BridgeClient>(*port, n.program->token());
    const auto listen = n.program->wait_log("Listening on: /ip4/127.0.0.1/tcp/", mark);
    EXPECT_TRUE(listen) << n.label << " never listened on TCP";
    if (listen) n.tcp_port = static_cast<std::uint16_t>(std::stoul(*listen));
  }

  // Starts R, connects it to every program node and subscribes it to `topics`; false (with
  // the failures reported) when a step did not happen.
  bool start_r(const std::vector<std::string>& topics) {
    auto started = on_r<std::unique_ptr<TaskNode>>([this]() { return start(strand_, Clock::real()); });
    if (!started || !*started) {
      ADD_FAILURE() << "R did not start";
      return false;
    }
    r_ = std::move(*started);
    bool ok = true;
    for (auto& n : nodes_) {
      const p2p::Multiaddr addr = n.address();
      const PeerId peer = n.peer;
      on_r<bool>([this, addr, peer]() -> Task<bool> {
        // Local discovery may have connected them first; the connection is what counts.
        (void)co_await r_->net().dial_and_wait(addr);
        p2p::Multiaddr bare = addr.without_trailing_peer();
        co_await r_->net().add_peer_address(peer, bare);
        co_return true;
      });
      const bool connected =
          program_harness::wait_until([&] { return r_->shared->connected_peers->get().contains(peer); });
      EXPECT_TRUE(connected) << "R never connected to " << n.label;
      ok &= connected;
    }
    for (const std::string& topic : topics) ok &= r_subscribe(topic);
    return ok;
  }
  bool r_subscribe(const std::string& topic) {
    auto subscribed = on_r<bool>([this, topic]() -> Task<bool> {
      auto s = co_await r_->net().subscribe_group_and_wait(topic);
      co_return s.has_value();
    });
    EXPECT_TRUE(subscribed && *subscribed) << "R did not subscribe " << topic;
    return subscribed && *subscribed;
  }

  // Every program has a connection to every other one and to R; stops at the first that
  // is missing, which fails the test.
  bool wait_for_mesh() {
    for (auto& n : nodes_) {
      for (auto& other : nodes_) {
        if (&n == &other) continue;
        if (!n.wait_log("peer " + other.peer.to_base58())) {
          ADD_FAILURE() << n.label << " never connected to " << other.label;
          return false;
        }
      }
      if (r_ && !n.wait_log("peer " + r_->id().to_base58())) {
        ADD_FAILURE() << n.label << " never connected to R";
        return false;
      }
    }
    return true;
  }

  // `creator` makes the group `name`, R subscribes to its topic, and each of `joiners` joins
  // once the group's announce reached it. The group's id; empty when a step failed (the
  // failure is reported).
  std::string create_group_and_join(ProgramPeer& creator, const std::string& name,
                                    std::initializer_list<ProgramPeer*> joiners) {
    auto created = creator.call("create_new_group",
                                {{"name", name}, {"description", ""}, {"tags", nlohmann::json::array()}});
    if (!created) return {};
    const std::string id = created->value("id", "");
    if (id.empty()) {
      ADD_FAILURE() << "create_new_group gave no id: " << created->dump();
      return {};
    }
    if (r_) r_subscribe(core::group_topic(id));
    for (ProgramPeer* n : joiners) {
      if (!n->wait_sql("select count(*) from directory where id='" + id + "'", "1")) {
        ADD_FAILURE() << n->label << " never received the announce";
        return {};
      }
      if (!n->call("join_group", {{"groupId", id}})) return {};
    }
    return id;
  }

  // Runs one case; its outcome goes into the list printed at the end.
  void section(const std::string& name, const std::function<void()>& body) {
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    auto failed_parts = [&] {
      int n = 0;
      for (int i = 0; i < result->total_part_count(); ++i) n += result->GetTestPartResult(i).failed();
      return n;
    };
    const int failed_before = failed_parts();
    const auto started = std::chrono::steady_clock::now();
    {
      SCOPED_TRACE(name);
      body();
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    outcomes_.push_back({name, failed_parts() == failed_before, took});
  }
  void print_outcomes() const {
    std::printf("[ cases    ]\n");
    for (const auto& o : outcomes_)
      std::printf("[ %-8s ] %s (%.1f s)\n", o.passed ? "passed" : "FAILED", o.name.c_str(),
                  o.took.count() / 1000.0);
  }

  // R publishes `payload` on `topic` as its own gossip.
  void r_publish(const std::string& topic, const Bytes& payload) {
    on_r<bool>([this, topic, payload]() -> Task<bool> {
      r_->net().publish_to_network(topic, payload);
      co_return true;
    });
  }

  ::qb::testing::TempDir tmp_;
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_ = asio::make_strand(io_);
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread io_thread_;
  std::unique_ptr<TaskNode> r_;
  std::deque<ProgramPeer> nodes_;
  bool shaped_ = false;
  struct Outcome {
    std::string name;
    bool passed = false;
    std::chrono::milliseconds took{0};
  };
  std::vector<Outcome> outcomes_;
};

}  // namespace qb::desktop::testing
