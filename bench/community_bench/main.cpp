// Community benchmark: N real programs (`quillbeam --headless`) in one network namespace,
// local discovery off, each dialing the first program and two random earlier ones, so that
// a group's gossip crosses a sparse graph. The first creates a group, the others join it,
// and M messages are sent from random members at R per second. Printed: deliveries made
// against those expected (every member but the sender), the latency from the send call to
// each member's `new-message` event (p50, p90, p99, max), each program's resident memory
// (median, max) and the CPU of all programs together while the messages flowed (cores).
// The reference measured in the same run is the test bridge's own round trip
// (get_app_version on random programs while the messages flow): the floor under "send call
// to event", and a gauge of how busy the machine is. Runs in a network namespace of its own
// (bench/community_bench/run).
// Usage: community_bench [PROGRAMS [MESSAGES [PER_SECOND [SEED]]]]
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "desktop/testing/program_harness.h"

namespace {

namespace fs = std::filesystem;
namespace ph = qb::desktop::program_harness;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "community_bench: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The CPU time a process used so far (user and system), in seconds; 0 when unreadable.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = whole.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(whole.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the command: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// What one program's listener saw: message id -> when its new-message event arrived.
struct Arrivals {
  std::mutex mu;
  std::map<std::string, Clock::time_point> at;
};

struct Program {
  int index = 0;
  std::unique_ptr<ph::ProgramNode> node;
  std::unique_ptr<ph::BridgeClient> commands;  // driven by the main thread
  std::unique_ptr<ph::BridgeClient> events;    // driven by this program's listener thread
  std::uint16_t bridge_port = 0;
  std::uint16_t tcp_port = 0;
  Arrivals arrivals;
  std::thread listener;
};

json call(Program& p, const std::string& cmd, const json& args = json::object()) {
  auto answer = p.commands->call(cmd, args);
  if (!answer) die(fmt::format("{} on program {}: {}", cmd, p.index, answer.error()));
  return *answer;
}

}  // namespace

int main(int argc, char** argv) {
  const int programs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 40;
  const int messages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 400;
  const double per_second = argc > 3 ? std::max(0.1, std::atof(argv[3])) : 20.0;
  const unsigned seed = argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 1;
  const fs::path program = ph::program_path();
  if (!fs::exists(program)) die("no program at " + program.string() + " (set QB_QUILLBEAM)");
  char pattern[] = "/tmp/qb-community-bench.XXXXXX";
  if (!::mkdtemp(pattern)) die("mkdtemp");
  const fs::path root = pattern;
  std::mt19937 rng(seed);

  std::printf("community: %d programs, %d messages at %.1f/s, seed %u\n", programs, messages, per_second, seed);
  std::fflush(stdout);

  // All start at once; each is then waited for in turn.
  std::vector<std::unique_ptr<Program>> nodes;
  for (int i = 0; i < programs; ++i) {
    auto p = std::make_unique<Program>();
    p->index = i;
    ph::ProgramOptions options;
    options.data_dir = root / fmt::format("p{:03}", i);
    fs::create_directories(options.data_dir);
    options.program = program;
    options.env = {"QB_TEST_NO_LOCAL_DISCOVERY=1", "QUILLNODE_ALLOW_LOOPBACK=1"};
    p->node = std::make_unique<ph::ProgramNode>(std::move(options));
    if (!p->node->spawned()) die("cannot start " + program.string());
    nodes.push_back(std::move(p));
  }
  const auto started = Clock::now();
  for (auto& p : nodes) {
    const auto port = p->node->wait_bridge_port();
    if (!port) die(fmt::format("program {} has no test bridge; it {}", p->index, p->node->report()));
    p->bridge_port = *port;
    const auto listen = p->node->wait_log("Listening on: /ip4/127.0.0.1/tcp/");
    if (!listen) die(fmt::format("program {} never listened on TCP", p->index));
    p->tcp_port = static_cast<std::uint16_t>(std::stoul(*listen));
    p->commands = std::make_unique<ph::BridgeClient>(*port, p->node->token());
    p->events = std::make_unique<ph::BridgeClient>(*port, p->node->token());
    if (!p->commands->connected() || !p->events->connected())
      die(fmt::format("cannot connect to the test bridge of program {}", p->index));
    if (!p->events->listen("new-message")) die(fmt::format("program {} refused the listen", p->index));
  }
  std::printf("  %d programs up in %.1f s\n", programs, ms_between(started, Clock::now()) / 1000);

  // Each dials the first and two random earlier ones.
  std::size_t links = 0;
  for (int i = 1; i < programs; ++i) {
    std::set<int> to = {0};
    std::vector<int> earlier;
    for (int j = 1; j < i; ++j) earlier.push_back(j);
    std::shuffle(earlier.begin(), earlier.end(), rng);
    for (std::size_t k = 0; k < earlier.size() && k < 2; ++k) to.insert(earlier[k]);
    for (int j : to) {
      call(*nodes[static_cast<std::size_t>(i)], "connect_to_node",
           {{"address", fmt::format("127.0.0.1:{}", nodes[static_cast<std::size_t>(j)]->tcp_port)}});
      ++links;
    }
  }
  std::printf("  %zu connections dialled\n", links);

  // Each listener keeps when each new-message event reached its program.
  std::atomic<bool> stop{false};
  std::mutex progress_mu;
  std::condition_variable progress;
  std::atomic<std::size_t> arrived{0};
  for (auto& p : nodes) {
    Program* me = p.get();
    me->listener = std::thread([me, &stop, &progress, &arrived] {
      std::size_t from = 0;
      while (!stop.load()) {
        me->events->wait_event(
            "new-message",
            [&](const json& payload) {
              const auto now = Clock::now();
              if (payload.is_object() && payload.contains("id") && payload["id"].is_string()) {
                std::lock_guard lock(me->arrivals.mu);
                if (me->arrivals.at.emplace(payload["id"].get<std::string>(), now).second) {
                  ++arrived;
                  progress.notify_all();
                }
              }
              return false;
            },
            from, 200ms);
        from = me->events->events().size();
      }
    });
  }

  // The first makes the group; each other joins once its announce reached it.
  Program& first = *nodes[0];
  const json created = call(first, "create_new_group",
                            {{"name", "community bench"}, {"description", ""}, {"tags", json::array()}});
  const std::string group_id = created.value("id", "");
  if (group_id.empty()) die("create_new_group gave no id: " + created.dump());
  const auto formed = Clock::now();
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    Program& p = *nodes[i];
    const fs::path db = p.node->db_path();
    const std::string q = "select count(*) from directory where id='" + group_id + "'";
    if (!ph::wait_until([&] { return ph::sqlite3_cli(db, q) == "1"; }))
      die(fmt::format("program {} never received the group's announce", p.index));
    call(p, "join_group", {{"groupId", group_id}});
  }
  std::printf("  all joined in %.1f s\n", ms_between(formed, Clock::now()) / 1000);
  std::fflush(stdout);

  // The messages, on a fixed schedule, from random members.
  struct Sent {
    std::string id;
    int sender;
    Clock::time_point at;
  };
  std::vector<Sent> sent;
  std::vector<double> bridge_rtt;
  std::vector<double> cpu_before;
  for (auto& p : nodes) cpu_before.push_back(cpu_seconds(p->node->pid()));
  std::uniform_int_distribution<int> member(0, programs - 1);
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / per_second));
  const auto t0 = Clock::now();
  for (int i = 0; i < messages; ++i) {
    std::this_thread::sleep_until(t0 + step * i);
    Program& s = *nodes[static_cast<std::size_t>(member(rng))];
    const auto at = Clock::now();
    const json view = call(s, "send_message", {{"groupId", group_id}, {"text", fmt::format("bench message {}", i)}});
    const std::string id = view.value("id", "");
    if (id.empty()) die("send_message gave no id: " + view.dump());
    sent.push_back({id, s.index, at});
    // The reference: one bridge round trip on another random program every fourth message.
    if (i % 4 == 0) {
      Program& r = *nodes[static_cast<std::size_t>(member(rng))];
      const auto a = Clock::now();
      call(r, "get_app_version");
      bridge_rtt.push_back(ms_between(a, Clock::now()));
    }
  }
  const std::size_t expected = sent.size() * static_cast<std::size_t>(programs - 1);
  // Every delivery, or 30 s after the last send with none missing for good.
  {
    std::unique_lock lock(progress_mu);
    progress.wait_for(lock, 30s, [&] { return arrived.load() >= expected; });
  }
  const auto t1 = Clock::now();
  double cpu = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) cpu += cpu_seconds(nodes[i]->node->pid()) - cpu_before[i];
  std::vector<double> rss, hwm;
  for (auto& p : nodes) {
    const auto m = p->node->memory();
    rss.push_back(static_cast<double>(m.rss_kib) / 1024.0);
    hwm.push_back(static_cast<double>(m.hwm_kib) / 1024.0);
  }
  stop = true;
  for (auto& p : nodes) p->listener.join();

  // QB_BENCH_DUMP names a file for every delivery: message, sender, receiver, latency (ms);
  // a missing one has latency -1.
  std::ofstream dump;
  if (const char* d = std::getenv("QB_BENCH_DUMP"); d && *d) dump.open(d);
  std::vector<double> latency;
  std::size_t delivered = 0, late = 0;
  for (std::size_t m = 0; m < sent.size(); ++m) {
    const Sent& s = sent[m];
    for (auto& p : nodes) {
      if (p->index == s.sender) continue;
      auto it = p->arrivals.at.find(s.id);
      const double ms = it == p->arrivals.at.end() ? -1 : ms_between(s.at, it->second);
      if (dump.is_open()) dump << m << ' ' << s.sender << ' ' << p->index << ' ' << ms << '\n';
      if (ms < 0) continue;
      ++delivered;
      latency.push_back(ms);
      if (ms > 1000) ++late;
    }
  }
  const double wall = std::chrono::duration<double>(t1 - t0).count();
  const double rtt50 = percentile(bridge_rtt, 50), rtt99 = percentile(bridge_rtt, 99);
  const double p50 = percentile(latency, 50), p90 = percentile(latency, 90), p99 = percentile(latency, 99);
  const double mx = latency.empty() ? 0 : *std::max_element(latency.begin(), latency.end());
  std::printf("delivered %zu / %zu (%.2f %%), %zu later than 1 s\n", delivered, expected,
              100.0 * static_cast<double>(delivered) / static_cast<double>(expected), late);
  std::printf("send call to new-message: p50 %.1f ms  p90 %.1f ms  p99 %.1f ms  max %.1f ms\n", p50, p90, p99, mx);
  std::printf("reference, bridge round trip: p50 %.2f ms  p99 %.2f ms; ratio p50 %.1f  p99 %.1f\n", rtt50, rtt99,
              rtt50 > 0 ? p50 / rtt50 : 0, rtt99 > 0 ? p99 / rtt99 : 0);
  std::printf("resident memory per program: median %.1f MiB  max %.1f MiB (peak: median %.1f MiB  max %.1f MiB)\n",
              percentile(rss, 50), *std::max_element(rss.begin(), rss.end()), percentile(hwm, 50),
              *std::max_element(hwm.begin(), hwm.end()));
  std::printf("CPU of all %d programs: %.2f cores over %.1f s\n", programs, cpu / wall, wall);
  std::fflush(stdout);

  for (auto& p : nodes) {
    p->events.reset();
    p->commands.reset();
    ::kill(p->node->pid(), SIGTERM);
  }
  for (auto& p : nodes) (void)p->node->stop();
  if (!std::getenv("QB_BENCH_KEEP")) {
    std::error_code ec;
    fs::remove_all(root, ec);
  } else {
    std::printf("kept %s\n", root.c_str());
  }
  return delivered == expected ? 0 : 2;
}
