// The chunked download measured against what it is built on, in the same run:
//  - Throughput: node C downloads a file that A and B both hold, through the application's
//    download scheduler (foreground mode, as when the user opens the item) over C's network
//    task, from the job until every chunk is stored. Reference: our libp2p stream floor
//    between the same nodes, the perf exchange C runs against A and B at once on the same
//    connections, half of the bytes from each. Floor and download alternate twice (two files
//    of the same size) and each side counts its better run, so that both face the machine's
//    spread alike. Goal: ours / floor >= 0.85.
//  - Completion: the scheduler's end of the better download (hash, content filter, move,
//    index, announcement), from the last chunk stored to media-ready, against `sha256sum`
//    of the finished file. Both read a file that was just written.
// Three network tasks on 127.0.0.1 with the node's transport (TCP, pre-shared key, Noise,
// Yamux), each in a runtime of its own as in the application: its io_context on one worker
// thread and its own blocking pool. Logging as in the application. The network tasks may
// send multicast, so bench/download_bench/run starts this program in a network namespace.
// Usage: download_bench [MIB]   (the file's size in MiB, 1024 by default)
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/src/log.h"
#include "bench/p2p_perf/perf_protocol.h"
#include "core/src/node/swarm_builder.h"
#include "desktop/src/download_scheduler/scheduler_task.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/swarm_task/network_loop.h"
#include "p2p/tests/listen_util.h"
#include "task_node.h"

namespace {

using namespace qb;
using namespace qb::desktop;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace fs = std::filesystem;
using bench::die;
using bench::on;
using bench::pause;
using bench::seconds_between;
using bench::WallClock;
using p2p::PeerId;

constexpr auto kSetupLimit = 30s;
constexpr auto kDownloadLimit = 600s;
constexpr std::uint64_t kMiB = 1 << 20;

// Polls `ok` until it holds; a set-up that never gets there ends the run.
template <class F>
Task<void> until(F ok, const char* what) {
  return bench::until(std::move(ok), what, kSetupLimit);
}

// One of our network tasks, with the events it emitted.
struct Node : bench::TaskNode {
  using TaskNode::TaskNode;
  bench::EventLog events;
};

// Starts `n` as the application does, with the blocking pool, serving perf beside the node's
// protocols.
Task<bool> start_node(Node* n, asio::thread_pool* pool) {
  bench::EventLog* events = &n->events;
  co_await bench::start_task_node(
      *n, [events](std::string_view name, std::string payload) { events->add(name, std::move(payload)); },
      [pool](bench::TaskNode& t) {
        t.state->blocking = pool;
        t.swarm().add_behaviour(std::make_shared<PerfServer>());
      });
  co_return true;
}

Task<bool> stop_node(Node* n) {
  co_await bench::stop_task_node(*n);
  co_return true;
}

// Writes `size` pseudo-random bytes as a blob of A's media folder, linked into B's; the CID.
std::string place_file(const fs::path& a_dir, const fs::path& b_dir, std::uint64_t size, std::uint64_t seed) {
  const std::string cid = bench::write_random_blob(a_dir / "media", size, seed, "application/octet-stream");
  fs::create_directories(b_dir / "media");
  fs::create_hard_link(a_dir / "media" / cid, b_dir / "media" / cid);
  std::ofstream(b_dir / "media" / (cid + ".mime")) << "application/octet-stream";
  return cid;
}

// C runs perf against A and B at once, `bytes` / 2 from each; bytes per second, 0 when an
// exchange failed.
Task<double> floor_rate(Node* c, PeerId a, PeerId b, std::uint64_t bytes) {
  auto conns_a = c->swarm().connections_of(a);
  auto conns_b = c->swarm().connections_of(b);
  if (conns_a.empty() || conns_b.empty()) die("C lost a connection before the floor");
  const std::uint64_t half = bytes / 2;
  const auto t0 = WallClock::now();
  auto both = co_await (perf_exchange(c->swarm(), conns_a.front(), 0, half) &&
                        perf_exchange(c->swarm(), conns_b.front(), 0, bytes - half));
  const auto t1 = WallClock::now();
  if (std::get<0>(both) == 0 || std::get<1>(both) == 0) co_return 0;
  co_return static_cast<double>(bytes) / seconds_between(t0, t1);
}

// Seconds `sha256sum` takes over `file`; the digest it printed goes into `digest`.
double time_sha256sum(const fs::path& file, std::string* digest) {
  const auto t0 = WallClock::now();
  FILE* p = ::popen(fmt::format("sha256sum '{}'", file.string()).c_str(), "r");
  if (!p) die("cannot run sha256sum");
  char buf[256] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  if (::pclose(p) != 0) die("sha256sum failed");
  const auto t1 = WallClock::now();
  *digest = std::string(buf, n).substr(0, 64);
  return seconds_between(t0, t1);
}

// The times of one download by C's scheduler, as opening the item starts it.
struct DownloadRun {
  WallClock::time_point job, started, stored_all, ready;
  double sha_seconds = 0;
  std::size_t from_a = 0, from_b = 0;
};

// Chunks of `cid` from each source, counted in C's log from line `skip` on; the lines read.
std::size_t count_chunk_lines(const fs::path& log, std::size_t skip, const PeerId& a, const PeerId& b,
                              DownloadRun* run) {
  qb::log::installed()->flush();
  std::ifstream in(log);
  const std::string tail_a = "Received CHUNK (2097152 bytes) from " + a.to_base58();
  const std::string tail_b = "Received CHUNK (2097152 bytes) from " + b.to_base58();
  std::size_t n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    if (n < skip) continue;
    run->from_a += line.find(tail_a) != std::string::npos;
    run->from_b += line.find(tail_b) != std::string::npos;
  }
  return n;
}

// What opening the item does (running set, foreground slot, then the job), waited on until
// C announces the finished file; then the file is checked against its CID.
DownloadRun download_once(Node& c, const PeerId& a_id, const std::string& cid, std::uint64_t size) {
  DownloadRun run;
  run.job = WallClock::now();
  c.shared->active_downloads->with([&](TextSet& s) { s.insert(cid); });
  c.shared->foreground_download->set(cid);
  c.net().enqueue_media_downloads(a_id, {cid});

  const auto progress_of = [&](std::uint64_t at_least) {
    return [&cid, at_least](const bench::EventLog::Entry& e) {
      if (e.name != "media-progress") return false;
      auto p = nlohmann::json::parse(e.payload, nullptr, false);
      return p.is_object() && p.value("cid", "") == cid && p.value("bytes_received", std::uint64_t{0}) >= at_least;
    };
  };
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(kDownloadLimit);
  // The transfer's start announces its progress once, before any chunk.
  auto started = c.events.wait_for(progress_of(0), limit);
  if (!started) die("C's transfer never started");
  auto stored_all = c.events.wait_for(progress_of(size), limit);
  if (!stored_all) die("C never stored every chunk");
  auto ready = c.events.wait_for(
      [&](const bench::EventLog::Entry& e) { return e.name == "media-ready" && e.payload == "\"" + cid + "\""; },
      limit);
  if (!ready) die("C never announced the file");
  run.started = *started;
  run.stored_all = *stored_all;
  run.ready = *ready;

  const fs::path finished = c.dir / "media" / cid;
  if (!fs::exists(finished)) die("the finished file is not where the scheduler files it");
  std::string digest;
  (void)time_sha256sum(finished, &digest);  // the file as hot in the cache as for the scheduler
  run.sha_seconds = time_sha256sum(finished, &digest);
  if (digest != cid) die("the finished file is not the CID's bytes");
  return run;
}

std::uint64_t size_arg(const char* text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v < 16 || v > 65536) die(fmt::format("bad size in MiB: {}", text));
  return static_cast<std::uint64_t>(v) * kMiB;
}

}  // namespace

int main(int argc, char** argv) {
  bench::program_name = "download_bench";
  const std::uint64_t size = argc > 1 ? size_arg(argv[1]) : 1024 * kMiB;
  ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1);

  std::string root_template = (fs::temp_directory_path() / "download_bench.XXXXXX").string();
  if (!::mkdtemp(root_template.data())) die("cannot make a temporary folder");
  const fs::path root = root_template;
  if (auto logging = qb::log::init_logging(root); !logging) die("logging: " + logging.error().text());

  // Each node in a runtime of its own, as each is a program of its own.
  bench::ProgramRuntime run_a, run_b, run_c;
  Node a(run_a.new_strand(), root / "a"), b(run_b.new_strand(), root / "b"), c(run_c.new_strand(), root / "c");
  for (auto [n, run] : {std::pair{&a, &run_a}, std::pair{&b, &run_b}, std::pair{&c, &run_c}}) {
    fs::create_directories(n->dir);
    on<bool>(n->strand, [n, pool = &run->blocking_pool()]() { return start_node(n, pool); });
  }
  // Two files of the same size, one for each download.
  const std::string cids[2] = {place_file(a.dir, b.dir, size, 11), place_file(a.dir, b.dir, size, 12)};
  const PeerId a_id = on<PeerId>(a.strand, [&a]() -> Task<PeerId> { co_return a.id(); });
  const PeerId b_id = on<PeerId>(b.strand, [&b]() -> Task<PeerId> { co_return b.id(); });
  on<bool>(c.strand, [&]() -> Task<bool> {
    for (Node* n : {&a, &b}) {
      TextOutcome dialed = co_await c.net().dial_and_wait(n->addr);
      if (!dialed) die("C could not dial: " + dialed.error());
    }
    auto connected = [&] { return c.swarm().is_connected(a_id) && c.swarm().is_connected(b_id); };
    co_await until(connected, "C's connections to A and B");
    co_return true;
  });

  // The scheduler of C, as the setup step starts it: its own strand, the blocking pool (or,
  // with DOWNLOAD_BENCH_INLINE_FILE_WORK=1, its file work on its own strand, as in the unit
  // tests).
  const char* inline_env = std::getenv("DOWNLOAD_BENCH_INLINE_FILE_WORK");
  const bool inline_files = inline_env && std::string(inline_env) == "1";
  asio::thread_pool* scheduler_pool = inline_files ? nullptr : &run_c.blocking_pool();
  auto scheduler_strand = run_c.new_strand();
  asio::co_spawn(
      scheduler_strand,
      [&c, scheduler_pool]() {
        return download_scheduler::download_scheduler_task(c.shared, c.app, Clock::real(), scheduler_pool);
      },
      asio::detached);

  // Warm the connections up; then floor and download alternate, twice.
  on<double>(c.strand, [&]() { return floor_rate(&c, a_id, b_id, 64 * kMiB); });
  double floors[2] = {};
  DownloadRun runs[2];
  std::size_t log_lines = 0;
  for (int i = 0; i < 2; ++i) {
    floors[i] = on<double>(c.strand, [&]() { return floor_rate(&c, a_id, b_id, size); });
    runs[i] = download_once(c, a_id, cids[i], size);
    log_lines = count_chunk_lines(root / "quillbeam.log", log_lines, a_id, b_id, &runs[i]);
  }

  for (Node* n : {&c, &b, &a}) on<bool>(n->strand, [n]() { return stop_node(n); });
  std::uint64_t dropped_lines = qb::log::installed() ? qb::log::installed()->dropped() : 0;
  std::error_code ec;
  fs::remove_all(root, ec);

  const auto rate = [size](const DownloadRun& r) {
    return static_cast<double>(size) / seconds_between(r.job, r.stored_all);
  };
  const DownloadRun& best = rate(runs[0]) >= rate(runs[1]) ? runs[0] : runs[1];
  const double transfer_s = seconds_between(best.job, best.stored_all);
  const double start_s = seconds_between(best.job, best.started);
  const double chunks_only = static_cast<double>(size) / seconds_between(best.started, best.stored_all);
  const double completion_s = seconds_between(best.stored_all, best.ready);
  const double ours = rate(best);
  const double floor = std::max(floors[0], floors[1]);
  const double mib = static_cast<double>(size) / static_cast<double>(kMiB);
  std::printf(
      "download vs its floor: C fetches %.0f MiB from A and B, 3 network tasks on 127.0.0.1 (TCP, "
      "pre-shared key, Noise, Yamux), each in a runtime of its own (1 worker, %u blocking threads)\n",
      mib, bench::ProgramRuntime::kBlockingThreads);
  std::printf("%-52s %11s %11s %8s\n", "case", "ours", "reference", "ratio");
  if (floor > 0)
    std::printf("%-52s %11.1f %11.1f %8.2f   (goal >= 0.85)\n", "download from two sources (MiB/s)",
                ours / static_cast<double>(kMiB), floor / static_cast<double>(kMiB), ours / floor);
  else
    std::printf("%-52s %11.1f %11s %8s\n", "download from two sources (MiB/s)",
                ours / static_cast<double>(kMiB), "failed", "-");
  if (floor > 0)
    std::printf("%-52s %11.1f %11.1f %8.2f\n", "  of which the chunks alone (MiB/s)",
                chunks_only / static_cast<double>(kMiB), floor / static_cast<double>(kMiB),
                chunks_only / floor);
  std::printf("%-52s %11.3f %11.3f %8.2f\n", "completion vs sha256sum (s; ratio sha256sum / ours)",
              completion_s, best.sha_seconds, best.sha_seconds / completion_s);
  std::printf(
      "download: ours = the scheduler in foreground mode from the job until every chunk is stored (%.2f s,\n"
      "  of which %.2f s to the transfer's start: candidates and the meta phase); chunks %zu from A and %zu\n"
      "  from B; reference = the perf exchange C runs against A and B at once on the same connections.\n"
      "  Floor and download alternate twice and each side counts its better run: floor %.1f then %.1f\n"
      "  MiB/s, download %.1f then %.1f MiB/s.\n",
      transfer_s, start_s, best.from_a, best.from_b, floors[0] / static_cast<double>(kMiB),
      floors[1] / static_cast<double>(kMiB), rate(runs[0]) / static_cast<double>(kMiB),
      rate(runs[1]) / static_cast<double>(kMiB));
  std::printf(
      "completion: ours = last chunk stored to media-ready (hash, content filter by digest, move, index,\n"
      "  provider announcement); reference = sha256sum of the finished file, both over a file in the page "
      "cache.\n");
  if (inline_files) std::printf("the scheduler's file work ran on its own strand, not the blocking pool\n");
  std::printf("logging as in the application; %llu log lines dropped\n",
              static_cast<unsigned long long>(dropped_lines));
  // The scheduler and the stopped loops leave tasks behind that refer to the nodes; the run
  // ends here rather than unwinding them.
  std::fflush(stdout);
  std::_Exit(0);
}
