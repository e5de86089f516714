// The storage role measured against what it is built on, in one run:
//  - Listing: every CID of a shard through the store's paged listing (pages of 1000, the
//    network's page), over 1,000,000 fragment rows, at width 0 (all of them) and at width 8
//    (one shard of 256). Reference: one hand-written sqlite3 statement selecting the same
//    CIDs. The best of five alternating runs of each. Goal: ours / reference <= 1.2 in time.
//  - Eviction: the eviction pass over 1,000,000 rows when half of their bytes must go (rows
//    in eviction order, deleted in one transaction, then the files' removal attempted).
//    Reference: one hand-written DELETE of the same rows and the same removal attempts.
//  - Ingest: 1 GiB in 1 MiB fragments taken in by a storage node from a second node over
//    the storage role's fetch (media v2, 2 MiB chunks), checked, written and recorded.
//    Reference: our libp2p stream floor between the same nodes, the perf exchange on the
//    same connection. Floor and ingest alternate twice (two sets of fragments) and each side
//    counts its better run.
// The network tasks run on 127.0.0.1 (TCP, pre-shared key, Noise, Yamux), each in a runtime
// of its own as in the application (its io_context on one worker thread, its own blocking
// pool); bench/vessa_bench/run starts this program in a network namespace.
// Usage: vessa_bench [ROWS [MIB]]   (1000000 rows and 1024 MiB by default)
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/src/log.h"
#include "bench/p2p_perf/perf_protocol.h"
#include "core/src/media/store_layout.h"
#include "core/src/storage/sqlite_store.h"
#include "core/src/vessa/eviction.h"
#include "core/src/vessa/ingest.h"
#include "core/src/vessa/storage.h"
#include "desktop/src/main/vessa_tasks.h"
#include "task_node.h"

namespace {

using namespace qb;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using bench::die;
using bench::on;
using bench::seconds_between;
using bench::WallClock;

constexpr std::uint64_t kMiB = 1 << 20;

// A raw connection for the hand-written side.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) die("sqlite3_open");
  }
  ~Raw() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK)
      die(fmt::format("{}: {}", sql, err));
  }
};

// `rows` fragment rows with random CIDs, sizes of 1 MiB and spread last-served times.
void fill_rows(const fs::path& file, std::size_t rows) {
  Raw raw(file);
  raw.exec("BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(
      raw.db,
      "INSERT INTO vessa_fragments (cid, mime_type, size, stored_at, last_served_at, hit_count, "
      "shard_prefix, shard_bits) VALUES (?1, 'image/jpeg', ?2, ?3, ?4, 0, '', 0)",
      -1, &st, nullptr);
  std::mt19937_64 rng(7);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::string cid = fmt::format("{:016x}{:016x}{:016x}{:016x}", rng(), rng(), rng(), rng());
    sqlite3_bind_text(st, 1, cid.data(), static_cast<int>(cid.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(kMiB));
    sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(1'700'000'000 + i / 1000));
    sqlite3_bind_int64(st, 4, static_cast<sqlite3_int64>(1'700'000'000 + rng() % 1'000'000));
    if (sqlite3_step(st) != SQLITE_DONE) die("insert");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  raw.exec("COMMIT");
}

double time_it(const std::function<void()>& fn) {
  const auto t0 = WallClock::now();
  fn();
  return seconds_between(t0, WallClock::now());
}

struct Ratio {
  std::string what;
  double ours = 0, reference = 0;
  std::string goal;
  // Printed on a line of its own under the case.
  std::string note = {};
};

std::vector<std::string> paged_listing(const core::SqliteStore& store, const std::string& prefix,
                                       std::uint8_t bits) {
  std::vector<std::string> all;
  std::int64_t since = 0;
  for (;;) {
    auto page = store.list_shard_fragments_since(prefix, bits, since, 1000);
    if (!page) die("listing: " + page.error().text());
    const bool more = page->cids.size() == 1000;
    for (auto& c : page->cids) all.push_back(std::move(c));
    since = page->cursor;
    if (!more) break;
  }
  return all;
}

std::vector<std::string> scan_by_hand(const fs::path& file, const std::string& prefix) {
  Raw raw(file);
  sqlite3_stmt* st = nullptr;
  const std::string sql = prefix.empty() ? "SELECT cid FROM vessa_fragments"
                                         : "SELECT cid FROM vessa_fragments WHERE substr(cid, 1, 2) = ?1";
  sqlite3_prepare_v2(raw.db, sql.c_str(), -1, &st, nullptr);
  if (!prefix.empty())
    sqlite3_bind_text(st, 1, prefix.data(), static_cast<int>(prefix.size()), SQLITE_TRANSIENT);
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  return out;
}

std::vector<Ratio> store_cases(const fs::path& root, std::size_t rows) {
  std::vector<Ratio> out;
  const fs::path dir = root / "store" / "db";
  {
    auto store = core::SqliteStore::open(dir);
    if (!store) die("store: " + store.error().text());
  }
  fill_rows(dir / "quillbeam.db", rows);
  const fs::path pristine = root / "pristine.db";
  for (const char* side : {"quillbeam.db-wal", "quillbeam.db-shm"}) fs::remove(dir / side);
  fs::copy_file(dir / "quillbeam.db", pristine);
  {
    auto store = core::SqliteStore::open(dir);
    if (!store) die("store: " + store.error().text());
    for (const auto& [prefix, bits] : std::vector<std::pair<std::string, std::uint8_t>>{{"", 0}, {"ab", 8}}) {
      std::size_t ours_n = 0, ref_n = 0;
      // Warm both, then the best of five alternating runs of each: the machine may be shared.
      (void)paged_listing(**store, prefix, bits);
      (void)scan_by_hand(dir / "quillbeam.db", prefix);
      double ours = 1e9, ref = 1e9;
      for (int run = 0; run < 5; ++run) {
        ours = std::min(ours, time_it([&] { ours_n = paged_listing(**store, prefix, bits).size(); }));
        ref = std::min(ref, time_it([&] { ref_n = scan_by_hand(dir / "quillbeam.db", prefix).size(); }));
      }
      if (ours_n != ref_n) die(fmt::format("the listing found {} CIDs, the scan {}", ours_n, ref_n));
      out.push_back(
          {fmt::format("shard listing, width {} ({} CIDs; s)", bits, ours_n), ours, ref, "<= 1.20"});
    }
  }

  // Eviction: half of the bytes must go.
  const std::uint64_t target = static_cast<std::uint64_t>(rows / 2) * kMiB;
  const std::size_t to_delete = rows - rows / 2;
  const fs::path frag_root = root / "store" / "vessa";
  double ours = 0;
  std::size_t evicted = 0;
  {
    auto store = core::SqliteStore::open(dir);
    if (!store) die("store: " + store.error().text());
    ours = time_it([&] {
      auto cids = (*store)->evict_lru_fragments(target);
      if (!cids) die("eviction: " + cids.error().text());
      for (const auto& c : *cids) core::vessa::delete_fragment_files(frag_root, c);
      evicted = cids->size();
    });
  }
  if (evicted != to_delete) die(fmt::format("the pass evicted {} rows, not {}", evicted, to_delete));
  for (const char* side : {"quillbeam.db-wal", "quillbeam.db-shm"}) fs::remove(dir / side);
  fs::copy_file(pristine, dir / "quillbeam.db", fs::copy_options::overwrite_existing);
  const double ref = time_it([&] {
    Raw raw(dir / "quillbeam.db");
    std::vector<std::string> cids;
    sqlite3_stmt* st = nullptr;
    raw.exec("BEGIN");
    sqlite3_prepare_v2(
        raw.db,
        fmt::format("SELECT cid FROM vessa_fragments ORDER BY last_served_at, stored_at LIMIT {}", to_delete)
            .c_str(),
        -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      cids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    raw.exec(fmt::format(
        "DELETE FROM vessa_fragments WHERE cid IN (SELECT cid FROM vessa_fragments ORDER BY last_served_at, "
        "stored_at LIMIT {})",
        to_delete));
    raw.exec("COMMIT");
    for (const auto& c : cids) core::vessa::delete_fragment_files(frag_root, c);
  });
  out.push_back({fmt::format("eviction pass over {} rows, {} go (s)", rows, to_delete), ours, ref, ""});
  return out;
}

// The ingest from a second node against the perf floor.
Ratio ingest_case(const fs::path& root, std::uint64_t mib) {
  // Each node in a runtime of its own, as each is a program of its own.
  bench::ProgramRuntime run_a, run_b;
  bench::TaskNode a(run_a.new_strand(), root / "a"), b(run_b.new_strand(), root / "b");
  std::atomic<std::uint64_t> stored{0};
  for (bench::TaskNode* n : {&a, &b}) {
    fs::create_directories(n->dir);
    asio::thread_pool& pool = n == &a ? run_a.blocking_pool() : run_b.blocking_pool();
    on<bool>(n->strand, [n, &pool, &stored]() -> Task<bool> {
      co_await bench::start_task_node(
          *n,
          [&stored](std::string_view name, std::string) {
            if (name == "vessa-fragment-stored") ++stored;
          },
          [&pool](bench::TaskNode& t) {
            t.state->blocking = &pool;
            t.swarm().add_behaviour(std::make_shared<PerfServer>());
          });
      co_return true;
    });
  }
  // A holds the fragments in its storage-role folder: two sets of `mib` fragments, one for
  // each run of the ingest.
  core::media::set_vessa_dir_override(std::nullopt);
  const auto place_fragments = [&](std::uint64_t seed) {
    std::vector<std::string> cids;
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> block(kMiB / 8);
    for (std::uint64_t i = 0; i < mib; ++i) {
      for (auto& v : block) v = rng();
      const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(block.data()), kMiB);
      const std::string cid = sha256_hex(bytes);
      if (!core::vessa::write_fragment(core::media::vessa_storage_dir(a.dir), cid, bytes, "image/jpeg"))
        die("writing A's fragments");
      if (!a.shared->store->put_fragment(cid, "image/jpeg", static_cast<std::int64_t>(kMiB), "", 0))
        die("recording A's fragments");
      cids.push_back(cid);
    }
    return cids;
  };
  const std::vector<std::string> sets[2] = {place_fragments(5), place_fragments(6)};
  const p2p::PeerId a_id = on<p2p::PeerId>(a.strand, [&a]() -> Task<p2p::PeerId> { co_return a.id(); });
  on<bool>(b.strand, [&]() -> Task<bool> {
    auto dialed = co_await b.net().dial_and_wait(a.addr);
    if (!dialed) die("B could not dial A: " + dialed.error());
    co_await bench::until([&] { return b.swarm().is_connected(a_id); }, "B's connection to A", 30s);
    co_return true;
  });
  auto floor = [&]() {
    return on<double>(b.strand, [&]() -> Task<double> {
      auto conns = b.swarm().connections_of(a_id);
      if (conns.empty()) die("B lost its connection to A");
      const auto t0 = WallClock::now();
      const double r = co_await perf_exchange(b.swarm(), conns.front(), 0, mib * kMiB);
      co_return r == 0 ? 0 : static_cast<double>(mib * kMiB) / seconds_between(t0, WallClock::now());
    });
  };
  (void)floor();

  // B takes the role on at width 0 with the real ingest, as the network start wires it.
  auto local = on<std::optional<Channel<core::vessa::IngestRequest>>>(
      b.strand, [&]() -> Task<std::optional<Channel<core::vessa::IngestRequest>>> {
        {
          auto c = co_await b.shared->vessa_config->lock();
          c->enabled = true;
          c->shard_bits = 0;
          c->capacity_gb = 0;
        }
        auto inputs = desktop::vessa_ingest_inputs(*b.state, run_b.executor());
        auto queues = core::vessa::spawn_vessa_ingest(std::move(inputs));
        b.state->gossip.ingest_feed_tx = queues.first;
        co_return queues.second;
      });
  // Floor and ingest alternate twice, and each side counts its better run, so that both face
  // the machine's spread alike.
  double floors[2] = {}, ingests[2] = {};
  for (int run = 0; run < 2; ++run) {
    floors[run] = floor();
    const auto t0 = WallClock::now();
    on<bool>(b.strand, [&]() -> Task<bool> {
      for (const auto& cid : sets[run]) {
        core::vessa::IngestRequest r;
        r.peer_hint = a_id;
        r.cid = cid;
        if (!co_await local->send(std::move(r))) die("the ingest queue closed");
      }
      co_return true;
    });
    while (stored.load() < mib * static_cast<std::uint64_t>(run + 1)) {
      if (seconds_between(t0, WallClock::now()) > 600) die("the ingest did not finish in 600 s");
      std::this_thread::sleep_for(2ms);
    }
    ingests[run] = static_cast<double>(mib * kMiB) / seconds_between(t0, WallClock::now());
  }
  for (bench::TaskNode* n : {&b, &a})
    on<bool>(n->strand, [n]() -> Task<bool> {
      co_await bench::stop_task_node(*n);
      co_return true;
    });
  run_b.stop();
  run_a.stop();
  return {fmt::format("ingest of {} MiB in 1 MiB fragments (MiB/s)", mib), std::max(ingests[0], ingests[1]) / kMiB,
          std::max(floors[0], floors[1]) / kMiB, "",
          fmt::format("floor {:.1f} then {:.1f}, ingest {:.1f} then {:.1f} MiB/s", floors[0] / kMiB,
                      floors[1] / kMiB, ingests[0] / kMiB, ingests[1] / kMiB)};
}

}  // namespace

int main(int argc, char** argv) {
  bench::program_name = "vessa_bench";
  const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
  const std::uint64_t mib = argc > 2 ? std::stoul(argv[2]) : 1024;
  ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1);
  std::string tmpl = (fs::temp_directory_path() / "vessa_bench.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("cannot make a temporary folder");
  const fs::path root = tmpl;
  if (auto logging = qb::log::init_logging(root); !logging) die("logging: " + logging.error().text());

  auto ratios = store_cases(root, rows);
  ratios.push_back(ingest_case(root, mib));
  std::error_code ec;
  fs::remove_all(root, ec);

  std::printf("storage role vs hand-written SQLite and the p2p stream floor (%zu rows)\n", rows);
  std::printf("%-52s %11s %11s %8s\n", "case", "ours", "reference", "ratio");
  for (const auto& r : ratios)
    std::printf("%-52s %11.3f %11.3f %8.2f   %s\n", r.what.c_str(), r.ours, r.reference,
                r.reference > 0 ? r.ours / r.reference : 0.0,
                r.goal.empty() ? "" : ("(goal " + r.goal + ")").c_str());
  for (const auto& r : ratios)
    if (!r.note.empty()) std::printf("%s: %s\n", r.what.c_str(), r.note.c_str());
  return 0;
}
