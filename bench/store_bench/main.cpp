// Store benchmark: a real store holding 1,000,000 messages in 100 groups; each store
// operation is timed beside the same work written directly against the sqlite3 library on
// the same file (the floor), and printed with the ratio store / floor.
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/src/storage/rows.h"
#include "core/src/storage/sqlite_store.h"

namespace {

namespace fs = std::filesystem;
using qb::core::ChatMessage;
using qb::core::SqliteStore;
using Clock = std::chrono::steady_clock;

// 100 groups of 10,000 make the million rows. fill() selects the messages to like and report by
// literal timestamps worked out from kPerGroup, so changing kPerGroup means changing those
// literals too.
constexpr int kGroups = 100;
constexpr int kPerGroup = 10'000;
constexpr int kPage = 50;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  // std::exit skips the destructors of main's locals and its final remove_all, so a failed run
  // leaves its directory behind; the next run with the same path clears it at the start.
  std::exit(1);
}

void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    die(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

std::string group_id(int g) { return fmt::format("group-{:03}", g); }
// The product wraps modulo 2^32; the odd multiplier keeps it distinct for each i in a group while
// scattering the key order. message_id(3, 2) is "3c6ef362-0003-msg". main rebuilds ids with this
// function to name positions in the filled file, so both must go on using it.
std::string message_id(int g, int i) { return fmt::format("{:08x}-{:04}-msg", i * 2654435761u, g); }

sqlite3* open_raw(const fs::path& file, bool read_only) {
  sqlite3* db = nullptr;
  // There is no SQLITE_OPEN_CREATE, so the store must have created the file and its schema
  // beforehand. Readers open read-write as well and are held to reading by query_only below. The
  // 5-second busy_timeout makes a statement wait for a lock held by another connection, such as
  // one of the store's, instead of failing at once.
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
      // Every tenth message has media of 100,000 bytes, so the statistics below come to 10,000
      // messages and 100,000,000 bytes per group. The others hold empty strings and 0, not NULL.
      const bool media = i % 10 == 0;
      const auto cid = media ? fmt::format("{:064x}", g * kPerGroup + i) : std::string();
      sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, gid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 3, sender, 4, SQLITE_STATIC);
      // Integer division puts messages in pairs on one second: 9998 and 9999 both get
      // 1,600,004,999. Within a pair the timestamp cannot tell the order, so a position in a group
      // needs the id as well.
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
  // With 10,000 messages per group the last second is 1,600,004,999. The likes take the last 100
  // seconds and so cover the newest 200 messages of each group; the reports take the last 25 and
  // cover exactly the newest 50, one page. The statistics are computed here because the raw
  // inserts went past the store. ANALYZE and the checkpoint follow the COMMIT, as a checkpoint
  // cannot run inside the transaction; it empties the log, so the timed reads start from the
  // database file.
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

// Runs the operations in turn, 64 calls of one and then 64 of the next, until each has had
// about `budget`, and returns the mean time per call of each in µs. Taking turns keeps a
// machine whose load drifts, or a log file that grows, from favouring whichever runs first.
std::vector<double> time_in_turn(const std::vector<std::function<void(int)>>& ops,
                                 std::chrono::milliseconds budget = std::chrono::milliseconds(1500)) {
  std::vector<int> calls(ops.size(), 0);
  std::vector<Clock::duration> spent(ops.size(), Clock::duration::zero());
  // Warm-up calls use the same indices as the first timed calls, and for the insert operations
  // they write real rows.
  for (std::size_t k = 0; k < ops.size(); ++k)
    for (int i = 0; i < 20; ++i) ops[k](calls[k]++);  // warm the cache
  // Back to zero, or the mean would divide the timed span by 20 calls that were not timed.
  std::fill(calls.begin(), calls.end(), 0);
  // The loop goes on while a single operation is short of the budget, and each round runs all of
  // them, so they finish with equal call counts and the budget is a minimum. With calls of 100 µs
  // and 50 µs and 1.5 s to fill, the fast one needs 469 rounds of 3.2 ms, by which time the slow
  // one has spent 3.0 s.
  while (std::any_of(spent.begin(), spent.end(), [&](Clock::duration d) { return d < budget; })) {
    for (std::size_t k = 0; k < ops.size(); ++k) {
      const auto start = Clock::now();
      for (int j = 0; j < 64; ++j) ops[k](calls[k]++);
      spent[k] += Clock::now() - start;
    }
  }
  std::vector<double> out;
  for (std::size_t k = 0; k < ops.size(); ++k)
    out.push_back(std::chrono::duration<double, std::micro>(spent[k]).count() / calls[k]);
  return out;
}

void report(const std::string& name, double store_us, double floor_us) {
  std::printf("%-44s store %10.2f µs/call   floor %10.2f µs/call   ratio %5.2f\n", name.c_str(), store_us,
              floor_us, store_us / floor_us);
}

void report_rate(const std::string& name, double store_us, double floor_us) {
  // The rates are 1e6 over the time, but the ratio is still time over time: 50 µs against 25 µs
  // prints 20000 and 40000 msg/s with a ratio of 2.00, not 0.50.
  std::printf("%-44s store %10.0f msg/s     floor %10.0f msg/s     ratio %5.2f\n", name.c_str(),
              1e6 / store_us, 1e6 / floor_us, store_us / floor_us);
}

// Reads every column of the current row by its stored type, as a caller keeps it: numbers as
// numbers, texts and blobs as their bytes.
std::size_t consume_row(sqlite3_stmt* st) {
  std::size_t sum = 0;
  const int n = sqlite3_column_count(st);
  for (int c = 0; c < n; ++c) {
    switch (sqlite3_column_type(st, c)) {
      case SQLITE_INTEGER:
        sum += static_cast<std::size_t>(sqlite3_column_int64(st, c));
        break;
      case SQLITE_FLOAT:
        sum += static_cast<std::size_t>(sqlite3_column_double(st, c));
        break;
      case SQLITE_TEXT:
        // SQLite ends the text with a NUL, so the first byte can be read even when the text is
        // empty. Asking for the length after the text gives the size of the UTF-8 form just
        // fetched.
        sum += sqlite3_column_text(st, c)[0];
        sum += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        break;
      case SQLITE_BLOB:
        // A blob of length zero comes back as a null pointer, so the pointer is compared and not
        // followed.
        sum += sqlite3_column_blob(st, c) != nullptr;
        sum += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
        break;
      default:
        break;
    }
  }
  return sum;
}

// A statement of the floor, either prepared for every call and finalised after it, as the
// store must, or prepared once and kept, reset and unbound after every call: the two side
// by side say what preparing per call costs by itself.
class FloorStatement {
 public:
  // A kept statement is compiled here, outside the timed calls; otherwise kept_ stays null, and
  // that null is what begin() and end() go by.
  FloorStatement(sqlite3* db, std::string sql, bool kept) : db_(db), sql_(std::move(sql)) {
    if (kept)
      check(sqlite3_prepare_v3(db_, sql_.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &kept_, nullptr), db_,
            "prepare kept");
  }
  FloorStatement(const FloorStatement&) = delete;
  FloorStatement& operator=(const FloorStatement&) = delete;
  ~FloorStatement() { sqlite3_finalize(kept_); }

  // The statement, ready for its bindings.
  sqlite3_stmt* begin() {
    // end() has already reset and unbound a kept statement, so it can be handed out as it is. In
    // the other mode each begin() needs its end() before the next one, or the pointer to the
    // previous statement is overwritten and that statement is never finalised.
    if (kept_) return kept_;
    check(sqlite3_prepare_v2(db_, sql_.c_str(), static_cast<int>(sql_.size()), &once_, nullptr), db_,
          "prepare");
    return once_;
  }
  void end() {
    if (kept_) {
      // Reset comes first so the statement lets go of its read or its implicit transaction;
      // clearing then sets the parameters to NULL, so a later call cannot run on old values.
      sqlite3_reset(kept_);
      sqlite3_clear_bindings(kept_);
    } else {
      sqlite3_finalize(std::exchange(once_, nullptr));
    }
  }

 private:
  sqlite3* db_;
  std::string sql_;
  sqlite3_stmt* kept_ = nullptr;
  sqlite3_stmt* once_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qb-store-bench";
  // A directory given on the command line is deleted with all it holds, here and again at the end,
  // so it must be one kept for this benchmark.
  fs::remove_all(root);
  const fs::path dir = root / "db";
  auto opened = SqliteStore::open(dir);
  if (!opened) die(opened.error().text());
  auto store = *opened;
  const fs::path file = dir / "quillbeam.db";

  std::printf("filling %d messages in %d groups...\n", kGroups * kPerGroup, kGroups);
  const auto fill_start = Clock::now();
  fill(file);
  std::printf("filled in %.1f s; the store has %zu readers\n\n",
              std::chrono::duration<double>(Clock::now() - fill_start).count(), store->reader_count());

  sqlite3* raw = open_raw(file, true);
  std::mt19937 rng(42);
  std::vector<int> groups(4096), depths(4096);
  for (auto& g : groups) g = static_cast<int>(rng() % kGroups);
  for (auto& d : depths) d = static_cast<int>(rng() % (kPerGroup - kPage));
  std::size_t sink = 0;

  // Newest page of one group.
  // The floor runs the store's own statement texts.
  const std::string recent_sql = qb::core::rows::recent_messages_sql();
  const auto recent_store = [&](int i) {
    auto page = store->get_recent_messages(group_id(groups[i % 4096]), kPage);
    if (!page || page->size() != kPage) die("recent page");
    sink += page->back().text.size();
  };
  const auto recent_floor = [&](FloorStatement& s, int i) {
    sqlite3_stmt* st = s.begin();
    const auto gid = group_id(groups[i % 4096]);
    sqlite3_bind_text(st, 1, gid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, kPage);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) sink += consume_row(st), ++rows;
    s.end();
    // A failing step ends the loop just as the last row does; the count catches one that cut the
    // page short.
    if (rows != kPage) die("raw recent page");
  };
  FloorStatement recent_once(raw, recent_sql, false), recent_kept(raw, recent_sql, true);
  // The per-call floor over as many connections as the store has readers, taken in turn as
  // the store takes them: what spreading the pages over that many page caches costs.
  std::vector<sqlite3*> turns;
  for (std::size_t k = 0; k < store->reader_count(); ++k) turns.push_back(open_raw(file, true));
  const auto in_turn = [&](const std::string& sql) {
    std::vector<std::unique_ptr<FloorStatement>> out;
    for (auto* c : turns) out.push_back(std::make_unique<FloorStatement>(c, sql, false));
    return out;
  };
  auto turn_recent = in_turn(recent_sql);
  // The order of this list sets the indices below: 0 the store, 1 a statement per call, 2 the kept
  // statement, 3 the connections in turn. All four get the same i and so read the same groups.
  const auto recent_us = time_in_turn({
      recent_store,
      [&](int i) { recent_floor(recent_once, i); },
      [&](int i) { recent_floor(recent_kept, i); },
      [&](int i) { recent_floor(*turn_recent[static_cast<std::size_t>(i) % turn_recent.size()], i); },
  });
  turn_recent.clear();
  report("get_recent_messages (50 rows)", recent_us[0], recent_us[1]);
  report("  floor, statement kept", recent_us[0], recent_us[2]);
  report(fmt::format("  floor on {} connections in turn", store->reader_count()), recent_us[0], recent_us[3]);

  // An older page at a random depth of one group, continuing from a known position.
  struct Position {
    std::string group;
    std::int64_t ts;
    std::string id;
  };
  std::vector<Position> positions;
  for (int k = 0; k < 512; ++k) {
    // Starting at index 50 leaves a full page behind the position even when the second is shared:
    // at i = 51, messages 50 and 51 have the same timestamp, and the 50 messages 0 to 49 are older
    // for certain. The largest index is 9,949 + 50 = 9,999, the last message. Timestamp and id are
    // rebuilt with the formulas of fill(), which they must match.
    const int g = groups[k], i = depths[k] + kPage;
    positions.push_back({group_id(g), 1'600'000'000 + i / 2, message_id(g, i)});
  }
  const std::string before_sql = qb::core::rows::messages_before_sql();
  const auto before_store = [&](int i) {
    const auto& p = positions[i % positions.size()];
    auto page = store->get_messages_before(p.group, p.ts, p.id, kPage);
    if (!page || page->size() != kPage) die("before page");
    sink += page->front().text.size();
  };
  const auto before_floor = [&](FloorStatement& s, int i) {
    const auto& p = positions[i % positions.size()];
    sqlite3_stmt* st = s.begin();
    sqlite3_bind_text(st, 1, p.group.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 2, p.ts);
    sqlite3_bind_text(st, 3, p.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, kPage);
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) sink += consume_row(st), ++rows;
    s.end();
    if (rows != kPage) die("raw before page");
  };
  FloorStatement before_once(raw, before_sql, false), before_kept(raw, before_sql, true);
  auto turn_before = in_turn(before_sql);
  const auto before_us = time_in_turn({
      before_store,
      [&](int i) { before_floor(before_once, i); },
      [&](int i) { before_floor(before_kept, i); },
      [&](int i) { before_floor(*turn_before[static_cast<std::size_t>(i) % turn_before.size()], i); },
  });
  turn_before.clear();
  for (auto* c : turns) sqlite3_close_v2(c);
  report("get_messages_before (50 rows, random depth)", before_us[0], before_us[1]);
  report("  floor, statement kept", before_us[0], before_us[2]);
  report(fmt::format("  floor on {} connections in turn", store->reader_count()), before_us[0], before_us[3]);

  // Moderation figures of the newest page of one group.
  std::vector<std::vector<std::string>> pages;
  // The id lists are fetched ahead of the timing and not changed afterwards, which lets the floor
  // bind their strings as SQLITE_STATIC.
  for (int k = 0; k < 64; ++k) {
    auto page = store->get_recent_messages(group_id(groups[k]), kPage);
    if (!page) die("page for moderation");
    std::vector<std::string> ids;
    for (const auto& m : *page) ids.push_back(m.id);
    pages.push_back(std::move(ids));
  }
  const auto moderation_store = [&](int i) {
    const int k = i % 64;
    auto info = store->compute_message_moderation(group_id(groups[k]), pages[k], "me");
    if (!info || info->size() != kPage) die("moderation");
    sink += static_cast<std::size_t>(info->begin()->second.like_count);
  };
  std::string in_list;
  // A bare ? takes the number after the highest one so far. Behind ?1 the list runs from ?2 to
  // ?51, and behind ?2 from ?3 to ?52, which is why the floor can bind with a running index.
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
  std::vector<std::unique_ptr<FloorStatement>> mod_once, mod_kept;
  for (const auto& sql : mod_sql) {
    mod_once.push_back(std::make_unique<FloorStatement>(raw, sql, false));
    mod_kept.push_back(std::make_unique<FloorStatement>(raw, sql, true));
  }
  const auto moderation_floor = [&](std::vector<std::unique_ptr<FloorStatement>>& statements, int i) {
    const int k = i % 64;
    const auto gid = group_id(groups[k]);
    for (std::size_t s = 0; s < statements.size(); ++s) {
      sqlite3_stmt* st = statements[s]->begin();
      int idx = 1;
      sqlite3_bind_text(st, idx++, gid.c_str(), -1, SQLITE_TRANSIENT);
      // The last two statements of mod_sql also ask about one voter or reporter. The test goes by
      // position, so a statement added to or moved within mod_sql has to leave those two, and
      // nothing else, from index 3 on.
      if (s >= 3) sqlite3_bind_text(st, idx++, "me", -1, SQLITE_STATIC);
      for (const auto& id : pages[k]) sqlite3_bind_text(st, idx++, id.c_str(), -1, SQLITE_STATIC);
      while (sqlite3_step(st) == SQLITE_ROW) sink += consume_row(st);
      statements[s]->end();
    }
  };
  const auto moderation_us = time_in_turn({
      moderation_store,
      [&](int i) { moderation_floor(mod_once, i); },
      [&](int i) { moderation_floor(mod_kept, i); },
  });
  report("compute_message_moderation (50 ids)", moderation_us[0], moderation_us[1]);
  report("  floor, statements kept", moderation_us[0], moderation_us[2]);
  mod_once.clear();
  mod_kept.clear();
  // recent_kept and before_kept still hold statements on raw and live until main returns.
  // sqlite3_close_v2 allows that and puts off the real close until they are finalised; writer and
  // insert_kept end the same way.
  sqlite3_close_v2(raw);

  // Inserts, each committing on its own as the application writes them.
  int next = 0;
  const auto insert_store = [&](int) {
    ChatMessage m;
    // All insert operations share next and none resets it, and each kind has its own prefix, so
    // the ids are new and no call replaces a row. next is already advanced when the group and time
    // are taken: store-insert-0 goes to group 1 at 1,700,000,001.
    m.id = fmt::format("store-insert-{}", next++);
    m.group_id = group_id(next % kGroups);
    m.sender_peer_id = {0, 36, 8, 1};
    m.timestamp = 1'700'000'000 + next;
    m.text = "inserted by the benchmark";
    if (auto r = store->upsert_message(m); !r) die(r.error().text());
  };
  sqlite3* writer = open_raw(file, false);
  const unsigned char sender[4] = {0, 36, 8, 1};
  const std::string insert_sql =
      "INSERT OR REPLACE INTO messages (id, group_id, sender_peer_id, timestamp, text) "
      "VALUES (?1, ?2, ?3, ?4, ?5)";
  const auto insert_floor = [&](FloorStatement& s) {
    sqlite3_stmt* st = s.begin();
    const auto id = fmt::format("raw-insert-{}", next++);
    const auto gid = group_id(next % kGroups);
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, gid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 3, sender, 4, SQLITE_STATIC);
    sqlite3_bind_int64(st, 4, 1'700'000'000 + next);
    sqlite3_bind_text(st, 5, "inserted by the benchmark", -1, SQLITE_STATIC);
    check(sqlite3_step(st), writer, "insert");
    s.end();
  };
  FloorStatement insert_once(writer, insert_sql, false), insert_kept(writer, insert_sql, true);
  // The work the store's write must do, by hand: inside one transaction the old size, the
  // whole row with its 19 values, the group's statistics.
  struct SameWork {
    FloorStatement begin, old_size, whole_row, stats, commit;
  };
  const auto same_work = [&](bool kept) {
    // The braces build the five statements in place. std::make_unique would need them finished
    // beforehand and then moved, which FloorStatement does not allow.
    return std::unique_ptr<SameWork>(new SameWork{
        {writer, "BEGIN IMMEDIATE", kept},
        {writer, "SELECT media_size FROM messages WHERE id = ?1 AND group_id = ?2", kept},
        {writer,
         fmt::format("INSERT OR REPLACE INTO messages ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                     "?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
                     qb::core::rows::kMessageColumns),
         kept},
        {writer,
         "INSERT INTO group_stats (group_id, message_count, total_size) VALUES (?1, ?2, ?3) "
         "ON CONFLICT(group_id) DO UPDATE SET message_count = MAX(0, message_count + "
         "excluded.message_count), total_size = MAX(0, total_size + excluded.total_size)",
         kept},
        {writer, "COMMIT", kept},
    });
  };
  auto same_once = same_work(false), same_kept = same_work(true);
  const auto same_floor = [&](SameWork& w) {
    const auto id = fmt::format("raw-upsert-{}", next++);
    const auto gid = group_id(next % kGroups);
    // IMMEDIATE takes the write lock now. A plain BEGIN would start as a reader at the SELECT and
    // have to upgrade at the INSERT, which can fail with SQLITE_BUSY in the middle of the
    // transaction.
    check(sqlite3_step(w.begin.begin()), writer, "begin");
    w.begin.end();
    sqlite3_stmt* st = w.old_size.begin();
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, gid.c_str(), -1, SQLITE_TRANSIENT);
    // The answer is taken before end(), because a statement prepared per call is gone after it.
    // The ids are new, so this comes out false and the statistics grow by one message.
    const bool existed = sqlite3_step(st) == SQLITE_ROW;
    w.old_size.end();
    st = w.whole_row.begin();
    sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, gid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 3, sender, 4, SQLITE_STATIC);
    sqlite3_bind_text(st, 4, "", 0, SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, 1'700'000'000 + next);
    sqlite3_bind_text(st, 6, "inserted by the benchmark", -1, SQLITE_STATIC);
    // The parameter numbers follow the column order of kMessageColumns: a change there has to be
    // repeated here and in the 19 placeholders.
    for (int k : {7, 8, 9, 10}) sqlite3_bind_text(st, k, "", 0, SQLITE_STATIC);
    for (int k : {11, 12, 13}) sqlite3_bind_int64(st, k, 0);
    sqlite3_bind_text(st, 14, "", 0, SQLITE_STATIC);
    // Length 0 with a non-null pointer binds an empty blob; a null pointer would bind NULL.
    sqlite3_bind_blob(st, 15, sender, 0, SQLITE_STATIC);
    for (int k : {16, 17, 18, 19}) sqlite3_bind_text(st, k, "", 0, SQLITE_STATIC);
    check(sqlite3_step(st), writer, "upsert");
    w.whole_row.end();
    st = w.stats.begin();
    sqlite3_bind_text(st, 1, gid.c_str(), -1, SQLITE_TRANSIENT);
    // A difference, not a total: the upsert adds it to the stored count, so a group at 10,000 goes
    // to 10,001, and a replaced message would add 0.
    sqlite3_bind_int64(st, 2, existed ? 0 : 1);
    sqlite3_bind_int64(st, 3, 0);
    check(sqlite3_step(st), writer, "stats");
    w.stats.end();
    check(sqlite3_step(w.commit.begin()), writer, "commit");
    w.commit.end();
  };
  const auto insert_us = time_in_turn({
                                          insert_store,
                                          [&](int) { insert_floor(insert_once); },
                                          [&](int) { insert_floor(insert_kept); },
                                          [&](int) { same_floor(*same_once); },
                                          [&](int) { same_floor(*same_kept); },
                                      },
                                      std::chrono::milliseconds(2000));
  same_once.reset();
  same_kept.reset();
  report_rate("upsert_message (autocommit)", insert_us[0], insert_us[1]);
  report_rate("  floor, statement kept", insert_us[0], insert_us[2]);
  report_rate("  floor of the store's whole write", insert_us[0], insert_us[3]);
  report_rate("  floor of the store's whole write, kept", insert_us[0], insert_us[4]);
  sqlite3_close_v2(writer);
  std::printf(
      "\n(ratio = store time / floor time, each timed in turns of 64 calls on the same file. The floor "
      "prepares its statements for every call and finalises them, as the store must; the indented lines "
      "are for information: the floor with its statements kept prepared, the floor spread over as many "
      "connections as the store has readers, and the floor doing the store's whole write: the old size, "
      "the 19-column row and the group's statistics in one transaction)\n");

  store.reset();
  fs::remove_all(root);
  // sink takes something from each page read, and making the exit status depend on it keeps those
  // reads from being optimised away.
  return sink == 0 ? 1 : 0;
}
