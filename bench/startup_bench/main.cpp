// Start-up benchmark: the real program, --headless, from exec to the first command its test
// bridge answers (get_app_version), on a fresh data directory and on an installation whose
// store holds 100,000 messages in 100 groups. Each start is set beside opening the same
// store twice with SqliteStore::open (what the start does itself) in the same run, and
// printed as the ratio start / two opens, with the child's resident memory at that first
// answer. The program dials out as it starts, so this runs in a network namespace of its
// own (bench/startup_bench/run). Usage: startup_bench [RUNS]
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/src/storage/sqlite_store.h"
#include "desktop/testing/program_harness.h"

namespace {

namespace fs = std::filesystem;
namespace ph = qb::desktop::program_harness;
using qb::core::Group;
using qb::core::SqliteStore;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 100;
constexpr int kPerGroup = 1'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "startup_bench: %s\n", what.c_str());
  std::exit(1);
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    die(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

std::string group_id(int g) { return fmt::format("{:032x}", 0xb0000 + g); }

// The store of `data_dir`: the schema and the groups through the store, then the messages
// written directly in one transaction (the store's own path would take minutes), a tenth
// of them with media, and the statistics the store keeps beside them.
void fill_store(const fs::path& data_dir) {
  {
    auto store = SqliteStore::open(data_dir / "db");
    if (!store) die("open for filling: " + store.error().text());
    for (int g = 0; g < kGroups; ++g) {
      Group group;
      group.id = group_id(g);
      group.name = fmt::format("bench group {}", g);
      group.created_at = 1'600'000'000;
      group.topic_ids = {"qlbm3/group/" + group.id};
      group.member_count = 1;
      if (auto r = (*store)->upsert_group(group); !r) die("upsert_group: " + r.error().text());
    }
  }
  sqlite3* db = nullptr;
  const fs::path file = data_dir / "db" / "quillbeam.db";
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(
            db,
            "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text, "
            "media_cid, media_type, media_size) VALUES (?1, ?2, ?3, 'bench', ?4, ?5, ?6, ?7, ?8)",
            -1, &ins, nullptr),
        db, "prepare");
  const unsigned char sender[4] = {0, 36, 8, 1};
  for (int g = 0; g < kGroups; ++g) {
    const std::string gid = group_id(g);
    for (int i = 0; i < kPerGroup; ++i) {
      const std::string id = fmt::format("{:08x}-{:04}-startup", i * 2654435761u, g);
      const std::string text = fmt::format("message {} of group {}", i, g);
      const bool media = i % 10 == 0;
      const std::string cid = media ? fmt::format("{:064x}", g * kPerGroup + i) : std::string();
      sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, gid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 3, sender, sizeof sender, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 4, 1'600'000'000 + i);
      sqlite3_bind_text(ins, 5, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 6, cid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 7, media ? "image/jpeg" : "", -1, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 8, media ? 100'000 : 0);
      check(sqlite3_step(ins), db, "insert");
      sqlite3_reset(ins);
    }
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(db,
                     "INSERT OR REPLACE INTO group_stats (group_id, message_count, total_size) "
                     "SELECT group_id, COUNT(*), SUM(media_size) FROM messages GROUP BY group_id;"
                     "COMMIT; ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);",
                     nullptr, nullptr, nullptr),
        db, "commit");
  sqlite3_close(db);
}

void copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  fs::copy(from, to, fs::copy_options::recursive, ec);
  if (ec) die("copy " + from.string() + ": " + ec.message());
}

// Two opens of the store of `data_dir`, both held at once as the start holds them; ms.
double open_twice_ms(const fs::path& data_dir) {
  const auto start = Clock::now();
  auto first = SqliteStore::open(data_dir / "db");
  auto second = SqliteStore::open(data_dir / "db");
  const auto end = Clock::now();
  if (!first || !second) die("open twice: " + (first ? second.error() : first.error()).text());
  return std::chrono::duration<double, std::milli>(end - start).count();
}

struct StartSample {
  double start_ms = 0;
  ph::ProcessMemory memory;
};

// One start of the program on `data_dir`: exec to the first answer of get_app_version.
StartSample start_once(const fs::path& program, const fs::path& data_dir) {
  ph::ProgramOptions options;
  options.data_dir = data_dir;
  options.program = program;
  ph::ProgramNode node(std::move(options));
  if (!node.spawned()) die("cannot start " + program.string());
  const auto port = node.wait_bridge_port();
  if (!port) die("no test bridge line; stderr: " + node.stderr_text());
  ph::BridgeClient bridge(*port, node.token());
  if (!bridge.connected()) die("cannot connect to the test bridge");
  auto version = bridge.call("get_app_version");
  const auto answered = Clock::now();
  if (!version) die("get_app_version: " + version.error());
  StartSample s;
  s.start_ms = std::chrono::duration<double, std::milli>(answered - node.started_at()).count();
  s.memory = node.memory();
  if (auto status = node.stop(); status != 0)
    die(fmt::format("the program ended with {}; stderr: {}", status ? std::to_string(*status) : "no exit",
                    node.stderr_text()));
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Scenario {
  std::string name;
  fs::path template_dir;  // empty: a fresh data directory each time
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const fs::path program = ph::program_path();
  if (!fs::exists(program)) die("no program at " + program.string() + " (set QB_QUILLBEAM)");
  char pattern[] = "/tmp/qb-startup-bench.XXXXXX";
  if (!::mkdtemp(pattern)) die("mkdtemp");
  const fs::path root = pattern;

  std::printf("filling %d messages in %d groups...\n", kGroups * kPerGroup, kGroups);
  const fs::path full = root / "full";
  fill_store(full);
  // The installation's first start (identity, profile, one-time repairs) happens once
  // here; the runs measure a start of that existing installation.
  {
    const fs::path warm = root / "warm";
    copy_tree(full, warm);
    start_once(program, warm);
    fs::remove_all(full);
    fs::rename(warm, full);
    fs::remove(root / "warm.stdout");
    fs::remove(root / "warm.stderr");
  }

  const std::vector<Scenario> scenarios = {{"fresh data directory", {}},
                                           {"100,000 messages in 100 groups", full}};
  std::printf("exec to first answered command (get_app_version over the test bridge), median of %d\n", runs);
  for (const auto& sc : scenarios) {
    std::vector<double> starts, opens, ratios;
    ph::ProcessMemory peak;
    for (int i = 0; i < runs; ++i) {
      const fs::path baseline = root / "baseline";
      const fs::path data = root / "data";
      std::error_code ec;
      fs::remove_all(baseline, ec);
      fs::remove_all(data, ec);
      if (!sc.template_dir.empty()) {
        copy_tree(sc.template_dir, baseline);
        copy_tree(sc.template_dir, data);
      }
      const double open_ms = open_twice_ms(baseline);
      const StartSample s = start_once(program, data);
      starts.push_back(s.start_ms);
      opens.push_back(open_ms);
      ratios.push_back(s.start_ms / open_ms);
      peak.rss_kib = std::max(peak.rss_kib, s.memory.rss_kib);
      peak.hwm_kib = std::max(peak.hwm_kib, s.memory.hwm_kib);
    }
    std::printf("  %-32s start %9.1f ms   store opened twice %8.2f ms   ratio %7.1f\n", sc.name.c_str(),
                median(starts), median(opens), median(ratios));
    std::printf("  %-32s resident at first answer: VmRSS %.1f MiB, VmHWM %.1f MiB (largest of %d)\n", "",
                peak.rss_kib / 1024.0, peak.hwm_kib / 1024.0, runs);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
