// Store benchmark: a real store holding 1,000,000 messages in 100 groups; each store
// operation is timed beside the same work written directly against the sqlite3 library on
// the same file (the floor), and printed with the ratio store / floor.
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/src/storage/sqlite_store.h"

namespace {

namespace fs = std::filesystem;
using qb::core::ChatMessage;
using qb::core::SqliteStore;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 100;
constexpr int kPerGroup = 10'000;
constexpr int kPage = 50;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    die(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

std::string group_id(int g) { return fmt::format("group-{:03}", g); }
std::string message_id(int g, int i) { return fmt::format("{:08x}-{:04}-msg", i * 2654435761u, g); }

sqlite3* open_raw(const fs::path& file, bool read_only) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db, "open");
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;",
                     nullptr, nullptr, nullptr),
        db, "pragmas");
  if (read_only)
    check(sqlite3_exec(db, "PRAGMA query_only=ON;", nullptr, nullptr, nullptr), db, "query_only");
  return db;
}

// Fills the file in one transaction: messages with a second of spacing and repeats of the
// same second, plus likes and reports on the newest page of every group.
void fill(const fs::path& file) {
  sqlite3* db = open_raw(file, false);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  check(sqlite3_prepare_v2(
            db,
            "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text, "
            "media_cid, media_type, media_size) VALUES (?1, ?2, ?3, 'bench', ?4, ?5, ?6, ?7, ?8)",
            -1, &ins, nullptr),
        db, "prepare fill");
  const unsigned char sender[4] = {0, 36, 8, 1};
  for (int g = 0; g < kGroups; ++g) {
    const auto gid = group_id(g);
    for (int i = 0; i < kPerGroup; ++i) {
      const auto id = message_id(g, i);
      const auto text = fmt::format("message {} of {}", i, gid);
      const bool media = i % 10 == 0;
      const auto cid = media ? fmt::format("{:064x}", g * kPerGroup + i) : std::string();
      sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, gid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 3, sender, 4, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 4, 1'600'000'000 + i / 2);
      sqlite3_bind_text(ins, 5, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 6, cid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 7, media ? "image/jpeg" : "", -1, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 8, media ? 100'000 : 0);
      check(sqlite3_step(ins), db, "fill step");
      sqlite3_reset(ins);
    }
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(
            db,
            "INSERT INTO likes (id, message_id, group_id, voter_peer_id, voter_score, timestamp) "
            "SELECT 'l' || id, id, group_id, 'voter', 0.5, timestamp FROM messages "
            "WHERE timestamp >= 1600004900;"
            "INSERT INTO reports (id, message_id, group_id, reporter_peer_id, reporter_score, timestamp) "
            "SELECT 'r' || id, id, group_id, 'me', 0.25, timestamp FROM messages "
            "WHERE timestamp >= 1600004975;"
            "INSERT INTO group_stats (group_id, message_count, total_size) "
            "SELECT group_id, COUNT(*), SUM(media_size) FROM messages GROUP BY group_id;"
            "COMMIT; ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);",
            nullptr, nullptr, nullptr),
        db, "fill moderation");
  sqlite3_close(db);
}

// Runs `op` repeatedly for about `budget` and returns the mean time per call in µs.
template <class F>
double time_per_call(F&& op, std::chrono::milliseconds budget = std::chrono::milliseconds(1500)) {
  for (int i = 0; i < 20; ++i) op(i);  // warm the cache
  int n = 0;
  const auto start = Clock::now();
  auto now = start;
  while (now - start < budget) {
    for (int k = 0; k < 64; ++k) op(n++);
    now = Clock::now();
  }
  return std::chrono::duration<double, std::micro>(now - start).count() / n;
}

void report(const char* name, double store_us, double floor_us, const char* unit = "µs/call") {
  std::printf("%-44s store %10.2f %s   floor %10.2f %s   ratio %5.2f\n", name, store_us, unit, floor_us, unit,
              store_us / floor_us);
}

// Reads every column of the current row the way a caller would keep it.
std::size_t consume_row(sqlite3_stmt* st) {
  std::size_t bytes = 0;
  for (int c = 0; c < sqlite3_column_count(st); ++c)
    bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qb-store-bench";
  fs::remove_all(root);
  const fs::path dir = root / "db";
  auto opened = SqliteStore::open(dir);
  if (!opened) die(opened.error().text());
  auto store = *opened;
  const fs::path file = dir / "quillbeam.db";

  std::printf("filling %d messages in %d groups...\n", kGroups * kPerGroup, kGroups);
  const auto fill_start = Clock::now();
  fill(file);
  std::printf("filled in %.1f s\n\n", std::chrono::duration<double>(Clock::now() - fill_start).count());

  sqlite3* raw = open_raw(file, true);
  std::mt19937 rng(42);
  std::vector<int> groups(4096), depths(4096);
  for (auto& g : groups) g = static_cast<int>(rng() % kGroups);
  for (auto& d : depths) d = static_cast<int>(rng() % (kPerGroup - kPage));

  // Newest page of one group.
  const auto recent_sql = fmt::format(
      "SELECT {} FROM messages WHERE group_id = ?1 ORDER BY timestamp DESC, id DESC LIMIT ?2",
      "id, group_id, sender_peer_id, sender_name, timestamp, text, reply_to_id, media_cid, media_type, "
      "media_filename, media_size, media_width, media_height, thumb_cid, thumb_data, hls_manifest, "
      "hls_init_cid, "
      "hls_segment_cids, reshare_of_msg_id");
  std::size_t sink = 0;
  const double recent_store = time_per_call([&](int i) {
    auto page = store->get_recent_messages(group_id(groups[i % 4096]), kPage);
    if (!page || page->size() != kPage) die("recent page");
    sink += page->back().text.size();
  });
  const double recent_floor = time_per_call([&](int i) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(raw, recent_sql.c_str(), -1, &st, nullptr), raw, "prepare recent");
    const auto gid = group_id(groups[i % 4096]);
    sqlite3_bind_text(st, 1, gid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, kPage);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) sink += consume_row(st), ++rows;
    sqlite3_finalize(st);
    if (rows != kPage) die("raw recent page");
  });
  report("get_recent_messages (50 rows)", recent_store, recent_floor);

  // An older page at a random depth of one group, continuing from a known position.
  struct Position {
    std::string group;
    std::int64_t ts;
    std::string id;
  };
  std::vector<Position> positions;
  for (int k = 0; k < 512; ++k) {
    const int g = groups[k], i = depths[k] + kPage;
    positions.push_back({group_id(g), 1'600'000'000 + i / 2, message_id(g, i)});
  }
  const auto before_sql = fmt::format(
      "SELECT {} FROM messages WHERE group_id = ?1 AND (timestamp < ?2 OR (timestamp = ?2 AND id < ?3)) "
      "ORDER BY timestamp DESC, id DESC LIMIT ?4",
      "id, group_id, sender_peer_id, sender_name, timestamp, text, reply_to_id, media_cid, media_type, "
      "media_filename, media_size, media_width, media_height, thumb_cid, thumb_data, hls_manifest, "
      "hls_init_cid, "
      "hls_segment_cids, reshare_of_msg_id");
  const double before_store = time_per_call([&](int i) {
    const auto& p = positions[i % positions.size()];
    auto page = store->get_messages_before(p.group, p.ts, p.id, kPage);
    if (!page || page->size() != kPage) die("before page");
    sink += page->front().text.size();
  });
  const double before_floor = time_per_call([&](int i) {
    const auto& p = positions[i % positions.size()];
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(raw, before_sql.c_str(), -1, &st, nullptr), raw, "prepare before");
    sqlite3_bind_text(st, 1, p.group.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, p.ts);
    sqlite3_bind_text(st, 3, p.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, kPage);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) sink += consume_row(st), ++rows;
    sqlite3_finalize(st);
    if (rows != kPage) die("raw before page");
  });
  report("get_messages_before (50 rows, random depth)", before_store, before_floor);

  // Moderation figures of the newest page of one group.
  std::vector<std::vector<std::string>> pages;
  for (int k = 0; k < 64; ++k) {
    auto page = store->get_recent_messages(group_id(groups[k]), kPage);
    if (!page) die("page for moderation");
    std::vector<std::string> ids;
    for (const auto& m : *page) ids.push_back(m.id);
    pages.push_back(std::move(ids));
  }
  const double moderation_store = time_per_call([&](int i) {
    const int k = i % 64;
    auto info = store->compute_message_moderation(group_id(groups[k]), pages[k], "me");
    if (!info || info->size() != kPage) die("moderation");
    sink += static_cast<std::size_t>(info->begin()->second.like_count);
  });
  std::string in_list;
  for (int k = 0; k < kPage; ++k) in_list += k ? ", ?" : "?";
  const std::string mod_sql[] = {
      "SELECT message_id, COUNT(*), COALESCE(SUM(voter_score), 0.0) FROM likes WHERE group_id = ?1 AND "
      "message_id IN (" +
          in_list + ") GROUP BY message_id",
      "SELECT message_id, COUNT(*), COALESCE(SUM(reporter_score), 0.0) FROM reports WHERE group_id = ?1 AND "
      "message_id IN (" +
          in_list + ") GROUP BY message_id",
      "SELECT message_id FROM tombstones WHERE group_id = ?1 AND message_id IN (" + in_list + ")",
      "SELECT message_id FROM likes WHERE group_id = ?1 AND voter_peer_id = ?2 AND message_id IN (" +
          in_list + ")",
      "SELECT message_id FROM reports WHERE group_id = ?1 AND reporter_peer_id = ?2 AND message_id IN (" +
          in_list + ")",
  };
  const double moderation_floor = time_per_call([&](int i) {
    const int k = i % 64;
    const auto gid = group_id(groups[k]);
    for (int s = 0; s < 5; ++s) {
      sqlite3_stmt* st = nullptr;
      check(sqlite3_prepare_v2(raw, mod_sql[s].c_str(), -1, &st, nullptr), raw, "prepare moderation");
      int idx = 1;
      sqlite3_bind_text(st, idx++, gid.c_str(), -1, SQLITE_TRANSIENT);
      if (s >= 3) sqlite3_bind_text(st, idx++, "me", -1, SQLITE_STATIC);
      for (const auto& id : pages[k]) sqlite3_bind_text(st, idx++, id.c_str(), -1, SQLITE_STATIC);
      while (sqlite3_step(st) == SQLITE_ROW) sink += consume_row(st);
      sqlite3_finalize(st);
    }
  });
  report("compute_message_moderation (50 ids)", moderation_store, moderation_floor);
  sqlite3_close(raw);

  // Inserts, each committing on its own as the application writes them.
  int next = 0;
  const double insert_store = time_per_call(
      [&](int) {
        ChatMessage m;
        m.id = fmt::format("store-insert-{}", next++);
        m.group_id = group_id(next % kGroups);
        m.sender_peer_id = {0, 36, 8, 1};
        m.timestamp = 1'700'000'000 + next;
        m.text = "inserted by the benchmark";
        if (auto r = store->upsert_message(m); !r) die(r.error().text());
      },
      std::chrono::milliseconds(2000));
  sqlite3* writer = open_raw(file, false);
  const double insert_floor = time_per_call(
      [&](int) {
        sqlite3_stmt* st = nullptr;
        check(sqlite3_prepare_v2(
                  writer,
                  "INSERT OR REPLACE INTO messages (id, group_id, sender_peer_id, timestamp, text) "
                  "VALUES (?1, ?2, ?3, ?4, ?5)",
                  -1, &st, nullptr),
              writer, "prepare insert");
        const auto id = fmt::format("raw-insert-{}", next++);
        const auto gid = group_id(next % kGroups);
        const unsigned char sender[4] = {0, 36, 8, 1};
        sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, gid.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_blob(st, 3, sender, 4, SQLITE_STATIC);
        sqlite3_bind_int64(st, 4, 1'700'000'000 + next);
        sqlite3_bind_text(st, 5, "inserted by the benchmark", -1, SQLITE_STATIC);
        check(sqlite3_step(st), writer, "insert");
        sqlite3_finalize(st);
      },
      std::chrono::milliseconds(2000));
  sqlite3_close(writer);
  std::printf("%-44s store %10.0f msg/s     floor %10.0f msg/s     ratio %5.2f\n",
              "upsert_message (autocommit)", 1e6 / insert_store, 1e6 / insert_floor,
              insert_store / insert_floor);
  std::printf(
      "\n(ratio = store time / floor time; the floor prepares the same statement per call, like the "
      "store)\n");

  store.reset();
  fs::remove_all(root);
  return sink == 0 ? 1 : 0;
}
