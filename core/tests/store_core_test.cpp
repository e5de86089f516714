/*
 * Drives the SQLite store, its connection layer and its checkpointer against real files in
 * temporary folders. Many tests act through the store and then look at the file through a separate
 * raw connection, so they check what reached the database and not what the store reports. The
 * migration and reset tests go the other way round: they write an old file first and then open the
 * store, because the open itself does the upgrade or the clearing. Several failures come from
 * triggers that abort a chosen statement; dropping the trigger and opening again shows that the
 * work is retried.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "base/testing/test_support.h"
#include "core/src/storage/sqlite_store.h"
#include "core/src/storage/wal_checkpointer.h"

namespace qb::core::store_core_test {
namespace {

namespace fs = std::filesystem;

// Fixes the hardware thread count, so the number of readers does not depend on the machine;
// nullopt stands for an unknown count. A failed open is recorded here and gives null, which lets
// callers wrap the call in ASSERT_TRUE.
std::shared_ptr<SqliteStore> open_ok(const fs::path& dir, std::optional<unsigned> hw = 4) {
  StoreOptions o;
  o.hardware_threads = [hw] { return hw; };
  auto s = SqliteStore::open(dir, o);
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? *s : nullptr;
}

// A raw connection for building fixtures and inspecting files outside the store.
Connection raw(const fs::path& file) {
  auto c = Connection::open(file);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// Skips the names SQLite reserves for itself, such as sqlite_sequence and the automatic indexes
// behind primary keys, so the lists hold what the schema names. A failed query gives an empty
// list.
std::vector<std::string> names_of(Connection& c, const char* type) {
  auto r = c.query(
      "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name",
      [](const Row& row) { return row.text(0); }, type);
  return r ? *r : std::vector<std::string>{};
}

std::vector<std::string> columns_of(Connection& c, const char* table) {
  auto r = c.query(
      "SELECT name FROM pragma_table_info(?1)", [](const Row& row) { return row.text(0); }, table);
  return r ? *r : std::vector<std::string>{};
}

// The text is pasted after FROM, so callers can add a condition, as in "config WHERE key =
// 'vessa:enabled'". A failed query gives -1, which keeps a missing table apart from an empty one
// when a test expects 0.
std::int64_t count(Connection& c, const std::string& table) {
  auto r = c.query_one("SELECT COUNT(*) FROM " + table, [](const Row& row) { return row.i64(0); });
  return r && *r ? **r : -1;
}

// Makes the missing parent folders first and replaces a file that is already there.
void touch(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(StoreOpen, NewFolderGetsTheWholeSchemaInWalMode) {
  testing::TempDir tmp;
  // Neither level exists yet, so the open has to create both folders.
  auto dir = tmp / "data" / "db";
  auto store = open_ok(dir);
  ASSERT_TRUE(store);
  ASSERT_TRUE(fs::exists(dir / "quillbeam.db"));

  auto c = raw(dir / "quillbeam.db");
  // The query sorts by name in byte order, where an underscore comes before the letters:
  // "group_sync_state" stands ahead of "groups". A new table has to be added at its sorted place
  // or the comparison fails.
  EXPECT_EQ(
      names_of(c, "table"),
      (std::vector<std::string>{"blocked_events", "blocked_hashes", "config", "directory",
                                "global_reputation", "group_stats", "group_sync_state", "groups", "likes",
                                "media_index", "messages", "peers", "reports", "reputation", "shared_albums",
                                "shared_files", "tombstones", "vessa_confirmations", "vessa_fragments"}));
  EXPECT_EQ(names_of(c, "index"),
            (std::vector<std::string>{"idx_likes_message", "idx_likes_timestamp", "idx_likes_voter",
                                      "idx_messages_group_order", "idx_messages_media",
                                      "idx_messages_sender_media", "idx_messages_stored_seq",
                                      "idx_reports_message", "idx_reports_timestamp", "idx_vessa_conf_cid",
                                      "idx_vessa_lru", "idx_vessa_shard", "idx_vessa_stored"}));
  EXPECT_EQ(columns_of(c, "messages").size(), 20u);
  // WAL mode is recorded in the database file, so this connection, which never asked for it,
  // reports it too.
  auto mode = c.query_one("PRAGMA journal_mode", [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(mode && *mode);
  EXPECT_EQ(**mode, "wal");
  EXPECT_EQ(store->get_config("network_version").value(), "3");
}

// One reader for each hardware thread, capped at eight, and two when the count is unknown: 12
// gives 8, 4 gives 4 and nullopt gives 2. The last two checks show that an open really uses the
// computed number.
TEST(StoreOpen, ReaderCountFollowsHardwareThreads) {
  EXPECT_EQ(SqliteStore::reader_count_for(12), 8u);
  EXPECT_EQ(SqliteStore::reader_count_for(8), 8u);
  EXPECT_EQ(SqliteStore::reader_count_for(4), 4u);
  EXPECT_EQ(SqliteStore::reader_count_for(1), 1u);
  EXPECT_EQ(SqliteStore::reader_count_for(std::nullopt), 2u);
  testing::TempDir tmp;
  EXPECT_EQ(open_ok(tmp / "db", 12)->reader_count(), 8u);
  EXPECT_EQ(open_ok(tmp / "db2", std::nullopt)->reader_count(), 2u);
}

// Runs `body` with this thread's CPU affinity cut to its first `n` allowed CPUs, then puts the
// set back; false when the thread has fewer.
bool with_cpus(int n, const std::function<void()>& body) {
  cpu_set_t saved;
  // A pid of 0 means the calling thread, so threads already running elsewhere keep their CPUs.
  if (::sched_getaffinity(0, sizeof saved, &saved) != 0 || CPU_COUNT(&saved) < n) return false;
  cpu_set_t cut;
  CPU_ZERO(&cut);
  // The allowed CPUs need not start at 0 or be adjacent: with 2, 5 and 7 allowed and n = 2, the
  // cut set holds 2 and 5.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &cut);
      ++taken;
    }
  if (::sched_setaffinity(0, sizeof cut, &cut) != 0) return false;
  body();
  // A failed ASSERT inside the body returns from the body alone, so this line still gives the
  // thread its CPUs back for the tests that follow.
  EXPECT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  return true;
}

TEST(StoreOpen, ReaderCountFollowsTheThreadsTheProcessMayUse) {
  testing::TempDir tmp;
  for (int n : {1, 2}) {
    const bool ran = with_cpus(n, [&] {
      // Default options bring no fixed thread count, so the store has to find the number itself.
      // It must follow the CPUs this thread may use, not those the machine has.
      auto store = SqliteStore::open(tmp / ("db" + std::to_string(n)), StoreOptions{});
      ASSERT_TRUE(store) << store.error().text();
      EXPECT_EQ((*store)->reader_count(), static_cast<std::size_t>(n));
    });
    // With a single CPU allowed the round for 2 cannot run and is passed over. One CPU is there in
    // any case, so a false result for 1 means that an affinity call failed.
    if (!ran && n == 1) ADD_FAILURE() << "the affinity set could not be cut to one CPU";
  }
}

TEST(StoreOpen, ReadsRotateStrictlyOverTheReaders) {
  testing::TempDir tmp;
  auto store = open_ok(tmp / "db", 4);
  std::vector<const Connection*> used;
  // Five reads over four readers: the first four must meet four different connections and the
  // fifth must come back to the first. The addresses are kept for comparison and not used after
  // the read.
  for (int i = 0; i < 5; ++i) store->read([&](Connection& c) { used.push_back(&c); });
  std::set<const Connection*> first_four(used.begin(), used.begin() + 4);
  EXPECT_EQ(first_four.size(), 4u);
  EXPECT_EQ(used[4], used[0]);
}

// Both stores have the same file open. Neither may answer from a value it remembers, because the
// other can change the row between two reads.
TEST(StoreOpen, TwoHandlesOnOneFolderSeeEachOthersWrites) {
  testing::TempDir tmp;
  auto a = open_ok(tmp / "db");
  auto b = open_ok(tmp / "db");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->set_config("media:custom_path", "/x"));
  EXPECT_EQ(b->get_config("media:custom_path").value(), "/x");
  ASSERT_TRUE(b->set_config("vessa:enabled", "true"));
  EXPECT_EQ(a->get_config("vessa:enabled").value(), "true");
}

TEST(StoreOpen, ReadersRefuseWrites) {
  testing::TempDir tmp;
  auto store = open_ok(tmp / "db");
  // The statement is valid and its key is new, so the refusal can come from nothing but the
  // connection being a reader. The check below looks for SQLite's own wording of that error.
  auto r = store->read(
      [](Connection& c) { return c.execute("INSERT INTO config (key, value) VALUES ('a', 'b')"); });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("readonly"), std::string::npos) << r.error().text();
}

TEST(StoreOpen, WrongColumnTypeFailsTheOperationNotTheConnection) {
  testing::TempDir tmp;
  auto store = open_ok(tmp / "db", 1);
  // A column with TEXT affinity turns numbers into text but leaves a blob as it is, so this row
  // really holds a blob and cannot be read as text.
  ASSERT_TRUE(store->write(
      [](Connection& c) { return c.execute("INSERT INTO config (key, value) VALUES ('n', x'3432')"); }));
  auto bad = store->get_config("n");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("Invalid column type Blob"), std::string::npos);
  // The same (only) reader serves the next operation normally.
  ASSERT_TRUE(store->set_config("k", "v"));
  EXPECT_EQ(store->get_config("k").value(), "v");
}

TEST(StoreOpen, UncreatableFolderNamesThePath) {
  testing::TempDir tmp;
  // A plain file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the test runs with.
  touch(tmp / "file");
  auto r = SqliteStore::open(tmp / "file" / "db");
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can match at the start alone, which makes this a prefix
  // test.
  EXPECT_EQ(r.error().text().rfind("Failed to create storage dir \"", 0), 0u) << r.error().text();
}

TEST(StoreTransaction, FailureRollsBackAndTheStoreStaysUsable) {
  testing::TempDir tmp;
  auto store = open_ok(tmp / "db");
  auto r = store->transaction([](Connection& c) -> StoreResult<void> {
    if (auto a = c.execute("INSERT INTO config (key, value) VALUES ('t1', 'a')"); !a)
      return std::unexpected(a.error());
    // The first insert has succeeded by now. Returning this error from the body is what makes the
    // transaction roll back, so "t1" must be gone afterwards.
    auto b = c.execute("INSERT INTO no_such_table VALUES (1)");
    if (!b) return std::unexpected(b.error());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(store->get_config("t1").value());
  // A second write would fail or be lost if the failed transaction were still open on the writer.
  ASSERT_TRUE(store->set_config("t2", "b"));
  EXPECT_EQ(store->get_config("t2").value(), "b");
}

TEST(StoreConcurrency, ReadersAndTheWriterWorkSideBySide) {
  testing::TempDir tmp;
  auto store = open_ok(tmp / "db", 4);
  std::atomic<bool> stop{false};
  std::atomic<int> read_errors{0}, reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        auto v = store->get_config("counter");
        // A key that is not set yet is a successful read without a value, so the rounds before the
        // first write do not count as errors.
        if (!v) ++read_errors;
        ++reads;
      }
    });
  }
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(store->set_config("counter", std::to_string(i)));
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(read_errors, 0);
  // Zero errors would prove nothing if no read had run.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(store->get_config("counter").value(), "200");
}

// A commit that fills the write-ahead log past its checkpoint size returns at once: the copy
// back into the database and its file syncs run on the store's own thread, while readers
// go on, and nothing written is lost across a reopen.
TEST(StoreCheckpoint, TheLogIsCopiedBackOffTheWriterAndNothingIsLost) {
  testing::TempDir tmp;
  auto store = open_ok(tmp / "db", 4);
  // The automatic checkpoint limit belongs to a connection and not to the file, so the question
  // has to go to the store's writer; a raw connection would report its own setting. Zero switches
  // it off.
  auto autocheckpoint = store->write([](Connection& c) {
    return c.query_one("PRAGMA wal_autocheckpoint", [](const Row& r) { return r.i64(0); });
  });
  ASSERT_TRUE(autocheckpoint && *autocheckpoint);
  EXPECT_EQ(**autocheckpoint, 0) << "the engine would still checkpoint inside the writer's commits";

  std::atomic<bool> stop{false};
  std::atomic<int> read_errors{0};
  std::thread reader([&] {
    while (!stop)
      if (!store->get_config("ckpt-0")) ++read_errors;
  });
  // About a page each: three times the checkpoint size.
  const std::string value(3000, 'v');
  constexpr int kRows = 3000;
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(store->set_config("ckpt-" + std::to_string(i), value));
  // The copy runs on another thread, so the test has to wait for it. The deadline turns a
  // checkpoint that never comes into a failed check below instead of a test that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (store->wal_checkpoints() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stop = true;
  reader.join();
  EXPECT_GE(store->wal_checkpoints(), 1u);
  EXPECT_EQ(read_errors, 0);

  // Closes the store first, so the raw connection counts what is left after shutdown.
  store.reset();
  auto c = raw(tmp / "db" / "quillbeam.db");
  EXPECT_EQ(count(c, "config WHERE key LIKE 'ckpt-%'"), kRows);
  auto again = open_ok(tmp / "db", 4);
  EXPECT_EQ(again->get_config("ckpt-" + std::to_string(kRows - 1)).value(), value);
}

// A history import or a burst of chat commits without pause, so the checkpoint thread never
// finds the whole log copied; the writer then finishes the copy, and the log starts over.
TEST(StoreCheckpoint, ASteadyStreamOfCommitsStillLetsTheLogStartOver) {
  testing::TempDir tmp;
  const fs::path file = tmp / "steady.db";
  auto writer = Connection::open(file);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t (v BLOB);"));
  constexpr int kThreshold = 100;
  // Far below the number of commits that follow, so the limit is met many times during the loop.
  auto ckpt = WalCheckpointer::start(file, *writer, kThreshold);
  ASSERT_TRUE(ckpt);
  // Two values of this length do not fit into one 4096-byte page, so each insert needs a new page
  // and the log grows by at least one frame for each commit.
  const std::string value(3000, 'v');  // a page each
  constexpr int kRows = 20'000;
  for (int i = 0; i < kRows; ++i) ASSERT_TRUE(writer->execute("INSERT INTO t (v) VALUES (?1)", value));
  // The log file keeps the size it once reached, so it shows the longest the log grew.
  const auto frames = (fs::file_size(file.string() + "-wal") - 32) / (4096 + 24);
  EXPECT_GE((*ckpt)->writer_checkpoints(), 1u);
  // The log file is a 32-byte header followed by frames of a 24-byte header and a 4096-byte page,
  // so a file of 4,120,032 bytes holds 1000 frames. A log that never started over would hold at
  // least 20,000 here; fewer than 10,000 shows that its space was used again.
  EXPECT_LT(frames, static_cast<std::uintmax_t>(kRows / 2)) << "the log grew with every page written";
  (*ckpt)->detach();
  ckpt->reset();
  // The checkpointer is gone by now. The writer connection was made before it, has to go on
  // working without it, and must still find all rows.
  EXPECT_EQ(writer->query_one("SELECT count(*) FROM t", [](const Row& r) { return r.i64(0); })->value(), kRows);
}

TEST(StoreSchema, DefaultsAndAutoincrementBehave) {
  testing::TempDir tmp;
  auto store = open_ok(tmp / "db");
  ASSERT_TRUE(store->write([](Connection& c) -> StoreResult<void> {
    // Each insert names just the key columns, or for the events the cid, so the values read back
    // below come from the schema's defaults.
    for (auto sql :
         {"INSERT INTO reputation (group_id, peer_id) VALUES ('g', 'p')",
          "INSERT INTO global_reputation (peer_id) VALUES ('p')",
          "INSERT INTO blocked_hashes (hash) VALUES ('h')", "INSERT INTO vessa_fragments (cid) VALUES ('c')",
          "INSERT INTO blocked_events (cid) VALUES ('a')", "INSERT INTO blocked_events (cid) VALUES ('b')",
          "DELETE FROM blocked_events WHERE cid = 'b'", "INSERT INTO blocked_events (cid) VALUES ('c')"}) {
      if (auto r = c.execute(sql); !r) return std::unexpected(r.error());
    }
    return {};
  }));
  store->read([](Connection& c) {
    auto real = [&](const char* sql) {
      return c.query_one(sql, [](const Row& r) { return r.real(0); })->value();
    };
    auto text = [&](const char* sql) {
      return c.query_one(sql, [](const Row& r) { return r.text(0); })->value();
    };
    EXPECT_DOUBLE_EQ(real("SELECT score FROM reputation"), 0.05);
    EXPECT_DOUBLE_EQ(real("SELECT global_score FROM global_reputation"), 0.05);
    EXPECT_EQ(text("SELECT hash_type FROM blocked_hashes"), "sha256");
    EXPECT_EQ(text("SELECT mime_type FROM vessa_fragments"), "application/octet-stream");
    auto ids = c.query("SELECT id FROM blocked_events ORDER BY id", [](const Row& r) { return r.i64(0); });
    // Event "a" got id 1 and "b" got 2, then "b" was deleted while it held the highest id. A plain
    // rowid would give 2 to "c"; AUTOINCREMENT does not reuse it and goes on to 3.
    EXPECT_EQ(*ids, (std::vector<std::int64_t>{1, 3}));
  });
}

TEST(StoreSchema, MessageKeyIsGroupAndId) {
  testing::TempDir tmp;
  auto store = open_ok(tmp / "db");
  ASSERT_TRUE(store->write([](Connection& c) -> StoreResult<void> {
    // With the id alone as the key, the second insert would fail. Without a key, the third would
    // add a row instead of replacing the one in g1, and the count would be 3 instead of 2.
    for (auto sql : {"INSERT INTO messages (id, group_id) VALUES ('m', 'g1')",
                     "INSERT INTO messages (id, group_id) VALUES ('m', 'g2')",
                     "INSERT OR REPLACE INTO messages (id, group_id, text) VALUES ('m', 'g1', 'again')"}) {
      if (auto r = c.execute(sql); !r) return std::unexpected(r.error());
    }
    return {};
  }));
  store->read([](Connection& c) { EXPECT_EQ(count(c, "messages"), 2); });
}

// --- settings ---

TEST(StoreConfig, GetSetAndExactKeys) {
  testing::TempDir tmp;
  auto store = open_ok(tmp / "db");
  EXPECT_FALSE(store->get_config("media:custom_path").value());
  // An empty string is a stored value: the optional comes back filled, while the unset key above
  // comes back without one.
  ASSERT_TRUE(store->set_config("media:custom_path", ""));
  EXPECT_EQ(store->get_config("media:custom_path").value(), "");
  ASSERT_TRUE(store->set_config("vessa:enabled", "true"));
  ASSERT_TRUE(store->set_config("vessa:enabled", "false"));
  EXPECT_EQ(store->get_config("vessa:enabled").value(), "false");
  // Reading compares keys by exact case, unlike the prefix rename in the next test.
  EXPECT_FALSE(store->get_config("VESSA:enabled").value());
  // The second set for the same key has to replace the row, not add another.
  store->read([](Connection& c) { EXPECT_EQ(count(c, "config WHERE key = 'vessa:enabled'"), 1); });
}

TEST(StoreConfig, RenamePrefixMovesKeysAndKeepsExistingTargets) {
  testing::TempDir tmp;
  auto store = open_ok(tmp / "db");
  // The pairs cover plain moves, a prefix in capitals, a target that already exists, and "stashy",
  // which begins with the same letters but lacks the colon and so must stay.
  for (auto [k, v] : {std::pair{"stash:enabled", "true"},
                      {"stash:capacity_gb", "5"},
                      {"STASH:shard_bits", "4"},
                      {"stash:custom_path", "/old"},
                      {"vessa:custom_path", "/new"},
                      {"stashy", "keep"}}) {
    ASSERT_TRUE(store->set_config(k, v));
  }
  ASSERT_TRUE(store->rename_config_prefix("stash:", "vessa:"));
  EXPECT_EQ(store->get_config("vessa:enabled").value(), "true");
  EXPECT_EQ(store->get_config("vessa:capacity_gb").value(), "5");
  EXPECT_EQ(store->get_config("vessa:shard_bits").value(), "4");      // LIKE ignores ASCII case
  EXPECT_EQ(store->get_config("vessa:custom_path").value(), "/new");  // the existing value wins
  EXPECT_EQ(store->get_config("stashy").value(), "keep");
  // LIKE also finds the spelling in capitals. The count further shows that the old custom path,
  // which lost to the existing target, was removed and not left behind.
  store->read([](Connection& c) { EXPECT_EQ(count(c, "config WHERE key LIKE 'stash:%'"), 0); });
  // Nothing left to move: succeeds and changes nothing.
  ASSERT_TRUE(store->rename_config_prefix("stash:", "vessa:"));
  EXPECT_EQ(store->get_config("vessa:enabled").value(), "true");
}

// --- migrations ---

// A file as an early release made it: messages without the thumbnail and streaming
// columns, the fragment table under its old name, and an earlier network generation.
void build_old_file(const fs::path& dir, const char* generation) {
  // Expects a folder without a database, since the CREATE TABLE statements fail on tables that are
  // already there. The raw connection closes on return, before a test opens the store on the file.
  fs::create_directories(dir);
  auto c = raw(dir / "quillbeam.db");
  // Message "m1" gets timestamp 0 by default, so it sorts before the other messages that tests add
  // later, and it is the newest of its group when they add none. The two reputation rows hold the
  // old default score and an earned one.
  ASSERT_TRUE(
      c.exec("CREATE TABLE messages (id TEXT NOT NULL, group_id TEXT NOT NULL, sender_peer_id BLOB NOT NULL "
             "DEFAULT x'',"
             " sender_name TEXT NOT NULL DEFAULT '', timestamp INTEGER NOT NULL DEFAULT 0, text TEXT NOT "
             "NULL DEFAULT '',"
             " reply_to_id TEXT NOT NULL DEFAULT '', media_cid TEXT NOT NULL DEFAULT '', media_type TEXT NOT "
             "NULL DEFAULT '',"
             " media_filename TEXT NOT NULL DEFAULT '', media_size INTEGER NOT NULL DEFAULT 0,"
             " PRIMARY KEY (group_id, id)) WITHOUT ROWID;"
             "INSERT INTO messages (id, group_id, text) VALUES ('m1', 'g', 'hello');"
             "CREATE TABLE config (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT '');"
             "INSERT INTO config VALUES ('identity:seed_acknowledged', '1');"
             "CREATE TABLE reputation (group_id TEXT NOT NULL, peer_id TEXT NOT NULL, score REAL NOT NULL "
             "DEFAULT 0.05,"
             " media_sent INTEGER NOT NULL DEFAULT 0, media_reported INTEGER NOT NULL DEFAULT 0,"
             " reports_made INTEGER NOT NULL DEFAULT 0, reports_validated INTEGER NOT NULL DEFAULT 0,"
             " reports_unfounded INTEGER NOT NULL DEFAULT 0, first_seen INTEGER NOT NULL DEFAULT 0,"
             " last_active INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (group_id, peer_id));"
             "INSERT INTO reputation (group_id, peer_id, score) VALUES ('g', 'low', 0.05), ('g', 'mid', 0.3);"
             "CREATE TABLE old_cloud_refs (x);"
             "CREATE TABLE stash_fragments (cid TEXT PRIMARY KEY, mime_type TEXT NOT NULL DEFAULT "
             "'application/octet-stream',"
             " size INTEGER NOT NULL DEFAULT 0, stored_at INTEGER NOT NULL DEFAULT 0, last_served_at INTEGER "
             "NOT NULL DEFAULT 0,"
             " hit_count INTEGER NOT NULL DEFAULT 0, shard_prefix TEXT NOT NULL DEFAULT '', shard_bits "
             "INTEGER NOT NULL DEFAULT 0);"
             "CREATE INDEX idx_stash_lru ON stash_fragments (last_served_at);"
             "CREATE INDEX idx_stash_shard ON stash_fragments (shard_prefix);"
             "CREATE INDEX idx_stash_stored ON stash_fragments (stored_at);"
             "INSERT INTO stash_fragments (cid, size) VALUES ('frag1', 10);"));
  // A null generation leaves the key out altogether, which gives a file that never recorded one.
  if (generation) {
    ASSERT_TRUE(c.execute("INSERT INTO config VALUES ('network_version', ?1)", generation));
  }
}

TEST(StoreMigration, OldFileGainsColumnsTablesAndRenamedFragments) {
  testing::TempDir tmp;
  auto dir = tmp / "db";
  build_old_file(dir, "3");
  auto store = open_ok(dir);
  ASSERT_TRUE(store);
  auto c = raw(dir / "quillbeam.db");
  auto cols = columns_of(c, "messages");
  for (const char* col : {"media_width", "media_height", "thumb_cid", "thumb_data", "hls_manifest",
                          "hls_init_cid", "hls_segment_cids", "reshare_of_msg_id"}) {
    EXPECT_NE(std::find(cols.begin(), cols.end(), col), cols.end()) << col;
  }
  // Reads the old row through columns it was not written with. Each must show a default of its own
  // type: an empty blob, an empty text and the number 0, with the message text unchanged.
  auto row = c.query_one(
      "SELECT text, thumb_data, hls_segment_cids, media_width FROM messages WHERE id = 'm1'",
      [](const Row& r) -> StoreResult<std::tuple<std::string, Bytes, std::string, std::int64_t>> {
        return std::tuple{r.text(0).value(), r.blob(1).value(), r.text(2).value(), r.i64(3).value()};
      });
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, (std::tuple{std::string("hello"), Bytes{}, std::string(), std::int64_t{0}}));

  auto tables = names_of(c, "table");
  // The two old tables go for different reasons: the fragment table lives on under its new name,
  // as the row found below shows, while the other is dropped.
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "stash_fragments"), 0);
  EXPECT_EQ(std::count(tables.begin(), tables.end(), "old_cloud_refs"), 0);
  EXPECT_EQ(count(c, "vessa_fragments WHERE cid = 'frag1' AND size = 10"), 1);
  auto idx = names_of(c, "index");
  // Renaming a table in SQLite leaves the names of its indexes alone, so the old indexes have to
  // be dropped and made anew under the new names.
  for (const char* gone : {"idx_stash_lru", "idx_stash_shard", "idx_stash_stored"})
    EXPECT_EQ(std::count(idx.begin(), idx.end(), gone), 0) << gone;
  for (const char* made : {"idx_vessa_lru", "idx_vessa_shard", "idx_vessa_stored", "idx_vessa_conf_cid"})
    EXPECT_EQ(std::count(idx.begin(), idx.end(), made), 1) << made;

  // The reputation floor lifts the default score but leaves earned ones.
  auto score = [&](const char* peer) {
    return c
        .query_one(
            "SELECT score FROM reputation WHERE peer_id = ?1", [](const Row& r) { return r.real(0); }, peer)
        ->value();
  };
  // The old default of 0.05 becomes 0.5, but 0.3 stays although it is also below 0.5. The step is
  // therefore no general minimum for scores.
  EXPECT_DOUBLE_EQ(score("low"), 0.5);
  EXPECT_DOUBLE_EQ(score("mid"), 0.3);
}

// A file of the release before the stored order: its messages are numbered in the order
// that release listed them (timestamp, then id), nothing else of them changes, the next
// message stored goes after them all, and a second open numbers nothing again.
TEST(StoreMigration, OldMessagesAreNumberedInTheOrderTheyWereListed) {
  testing::TempDir tmp;
  auto dir = tmp / "db";
  build_old_file(dir, "3");
  {
    auto c = raw(dir / "quillbeam.db");
    // "b" and "c" share timestamp 20 and are inserted with "c" first, so nothing but the id can
    // put "b" ahead. "k" lies in another group at the same time, to show how the numbering runs
    // across groups.
    ASSERT_TRUE(c.exec(
        "INSERT INTO messages (id, group_id, timestamp, text) VALUES ('c', 'g', 20, 'tres'), "
        "('b', 'g', 20, 'dos'), ('a', 'g', 30, 'cuatro'), ('z', 'g', 10, 'uno'), ('k', 'h', 20, 'otro');"
        "CREATE INDEX idx_messages_group_ts ON messages (group_id, timestamp);"));
  }
  std::vector<std::string> listed;
  {
    auto store = open_ok(dir);
    ASSERT_TRUE(store);
    // Timestamp 20 and id "0" would place this message before "b" if ties still went by id. It
    // must come after "c", because among equal times the order of storing now decides.
    ASSERT_TRUE(store->upsert_message([] {
      ChatMessage m;
      m.id = "0";
      m.group_id = "g";
      m.timestamp = 20;
      return m;
    }()));
    auto page = store->get_recent_messages("g", -1);
    ASSERT_TRUE(page);
    for (const auto& m : *page) listed.push_back(m.id + ":" + m.text);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"m1:hello", "z:uno", "b:dos", "c:tres", "0:", "a:cuatro"}));
  // Opens a new raw connection for each call, so both readings come from the file.
  auto numbers = [&] {
    auto c = raw(dir / "quillbeam.db");
    return c
        .query("SELECT group_id || id || '=' || stored_seq FROM messages ORDER BY stored_seq",
               [](const Row& r) { return r.text(0); })
        .value();
  };
  // One sequence covers all groups. Timestamps 0 and 10 give 1 and 2, the three messages at 20
  // follow by id as 3, 4 and 5 with "k" of the other group among them, "a" at 30 gets 6, and the
  // message stored after the migration gets 7.
  const std::vector<std::string> want{"gm1=1", "gz=2", "gb=3", "gc=4", "hk=5", "ga=6", "g0=7"};
  EXPECT_EQ(numbers(), want);
  // The returned store is dropped at the end of this statement, so the second open is over before
  // the numbers are read again.
  ASSERT_TRUE(open_ok(dir));
  EXPECT_EQ(numbers(), want);
  auto c = raw(dir / "quillbeam.db");
  auto idx = names_of(c, "index");
  EXPECT_EQ(std::count(idx.begin(), idx.end(), "idx_messages_group_ts"), 0);
  EXPECT_EQ(std::count(idx.begin(), idx.end(), "idx_messages_group_order"), 1);
}

// A numbering that cannot finish leaves the messages as they were, without the column, and
// fails the open (every listing of messages needs it); the next open tries again.
TEST(StoreMigration, AFailedNumberingKeepsTheMessagesAndFailsTheOpen) {
  testing::TempDir tmp;
  auto dir = tmp / "db";
  build_old_file(dir, "3");
  {
    auto c = raw(dir / "quillbeam.db");
    // The trigger refuses updates alone, so the file still opens and reads normally until the
    // numbering tries to write into the existing rows.
    ASSERT_TRUE(
        c.exec("CREATE TRIGGER refuse_numbers BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'sin "
               "numeros'); END;"));
  }
  // Calls the store directly, because open_ok would record the expected failure as an error of the
  // test.
  auto refused = SqliteStore::open(dir);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("sin numeros"), std::string::npos) << refused.error().text();
  auto c = raw(dir / "quillbeam.db");
  auto cols = columns_of(c, "messages");
  // SQLite rolls back a change of the schema like any other, so the new column disappears together
  // with the numbers that could not be written.
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "stored_seq"), 0);
  EXPECT_EQ(count(c, "messages WHERE id = 'm1' AND text = 'hello'"), 1);
  ASSERT_TRUE(c.exec("DROP TRIGGER refuse_numbers"));
  ASSERT_TRUE(open_ok(dir));
}

// A store from before the mark: each joined group's history counts as whole up to its
// newest message, where its delta syncs started; a group it left or holds no message of
// has no mark. The flag and the messages stay, and a second open changes no mark.
TEST(StoreMigration, JoinedGroupsOfAnOlderStoreAreWholeUpToTheirNewestMessage) {
  testing::TempDir tmp;
  auto dir = tmp / "db";
  build_old_file(dir, "3");
  {
    auto c = raw(dir / "quillbeam.db");
    // Four cases in one file: "g" has several messages with the newest at 700, "h" is already
    // flagged as synced, "empty" is joined but has no messages, and "left" has a message but no
    // row in groups.
    ASSERT_TRUE(
        c.exec("CREATE TABLE groups (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '');"
               "INSERT INTO groups (id) VALUES ('g'), ('h'), ('empty');"
               "INSERT INTO messages (id, group_id, timestamp) VALUES ('a', 'g', 500), ('b', 'g', 700),"
               " ('c', 'h', 90), ('d', 'left', 900);"
               "CREATE TABLE group_sync_state (group_id TEXT PRIMARY KEY,"
               " full_history_synced INTEGER NOT NULL DEFAULT 0);"
               "INSERT INTO group_sync_state VALUES ('h', 1);"));
  }
  {
    auto store = open_ok(dir);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->whole_history_mark("g").value(), 700);
    EXPECT_EQ(store->whole_history_mark("h").value(), 90);
    // Having no mark is reported as no value and not as 0, since 0 can be a real mark.
    EXPECT_EQ(store->whole_history_mark("empty").value(), std::nullopt);
    EXPECT_EQ(store->whole_history_mark("left").value(), std::nullopt);
    EXPECT_FALSE(store->needs_full_history_sync("h").value());
    EXPECT_TRUE(store->needs_full_history_sync("g").value());
    // The four messages added here and "m1" from the old file.
    EXPECT_EQ(store->count_messages(), 5);
    // Moves the mark past the newest message, which stays at 700. If the next open worked the
    // marks out again, it would bring 800 back to 700, and the last check would fail.
    ASSERT_TRUE(store->extend_whole_history_mark("g", 700, 800));
  }
  auto store = open_ok(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->whole_history_mark("g").value(), 800);
}

// Marks that cannot be written leave the store as it was, without the column, and fail the
// open; the next open tries again.
TEST(StoreMigration, AFailedMarkingKeepsTheStoreAndFailsTheOpen) {
  testing::TempDir tmp;
  auto dir = tmp / "db";
  build_old_file(dir, "3");
  {
    auto c = raw(dir / "quillbeam.db");
    // The sync table starts without a row for "g", so writing its mark needs an insert, and that
    // is what the trigger refuses.
    ASSERT_TRUE(
        c.exec("CREATE TABLE groups (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '');"
               "INSERT INTO groups (id) VALUES ('g');"
               "CREATE TABLE group_sync_state (group_id TEXT PRIMARY KEY,"
               " full_history_synced INTEGER NOT NULL DEFAULT 0);"
               "CREATE TRIGGER refuse_marks BEFORE INSERT ON group_sync_state BEGIN SELECT RAISE(ABORT, "
               "'sin marcas'); END;"));
  }
  auto refused = SqliteStore::open(dir);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("sin marcas"), std::string::npos) << refused.error().text();
  auto c = raw(dir / "quillbeam.db");
  auto cols = columns_of(c, "group_sync_state");
  // The column must go with the failed marks, as in the failed numbering above.
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "whole_until"), 0);
  EXPECT_EQ(count(c, "messages WHERE id = 'm1' AND text = 'hello'"), 1);
  ASSERT_TRUE(c.exec("DROP TRIGGER refuse_marks"));
  auto store = open_ok(dir);
  ASSERT_TRUE(store);
  // The only message of "g" has timestamp 0, so 0 is the right mark and differs from having none.
  EXPECT_EQ(store->whole_history_mark("g").value(), 0);
}

TEST(StoreMigration, BothFragmentTablesLeaveTheOldOneAlone) {
  testing::TempDir tmp;
  auto dir = tmp / "db";
  build_old_file(dir, "3");
  {
    auto c = raw(dir / "quillbeam.db");
    // The new table exists already and is empty, so the old one cannot be renamed to that name.
    ASSERT_TRUE(
        c.exec("CREATE TABLE vessa_fragments (cid TEXT PRIMARY KEY, mime_type TEXT NOT NULL DEFAULT '',"
               " size INTEGER NOT NULL DEFAULT 0, stored_at INTEGER NOT NULL DEFAULT 0,"
               " last_served_at INTEGER NOT NULL DEFAULT 0, hit_count INTEGER NOT NULL DEFAULT 0,"
               " shard_prefix TEXT NOT NULL DEFAULT '', shard_bits INTEGER NOT NULL DEFAULT 0);"));
  }
  ASSERT_TRUE(open_ok(dir));
  auto c = raw(dir / "quillbeam.db");
  // The row stays in the old table and is not copied across, and the open succeeds all the same.
  EXPECT_EQ(count(c, "stash_fragments"), 1);
  EXPECT_EQ(count(c, "vessa_fragments"), 0);
}

TEST(StoreMigration, CurrentFileRunsNoAlterOnReopen) {
  testing::TempDir tmp;
  auto dir = tmp / "db";
  ASSERT_TRUE(open_ok(dir));
  auto before = raw(dir / "quillbeam.db");
  // Adding a column makes SQLite rewrite the CREATE text it keeps in sqlite_master, so the same
  // text before and after the second open shows that no column was added to this table.
  auto sql_before = before.query_one("SELECT sql FROM sqlite_master WHERE name = 'messages'",
                                     [](const Row& r) { return r.text(0); });
  ASSERT_TRUE(open_ok(dir));
  auto sql_after = before.query_one("SELECT sql FROM sqlite_master WHERE name = 'messages'",
                                    [](const Row& r) { return r.text(0); });
  EXPECT_EQ(sql_before->value(), sql_after->value());
}

// The data directory laid out as the previous generation left it.
struct GenerationFixture {
  // Declared first because the paths below are built from it and members are initialised in the
  // order of their declaration. It is also destroyed last.
  testing::TempDir tmp;
  fs::path data = tmp / "data";
  fs::path db = data / "db";
  fs::path custom_media = tmp / "custom-media";
  fs::path custom_vessa = tmp / "custom-vessa";
  // A name of 64 hex digits. In a custom folder the reset removes files with this name, with or
  // without the .mime and .part endings, while names of other shapes stay.
  std::string cid = std::string(64, 'a');

  // The second argument decides just whether the settings name the custom folders. Their files are
  // created either way, so a test can check that a folder nobody configured is left alone.
  void lay_out(const char* generation, bool with_custom_paths) {
    build_old_file(db, generation);
    auto c = raw(db / "quillbeam.db");
    ASSERT_TRUE(
        c.exec("CREATE TABLE groups (id TEXT PRIMARY KEY, name TEXT NOT NULL DEFAULT '');"
               "INSERT INTO groups (id, name) VALUES ('g', 'Group');"
               "CREATE TABLE blocked_hashes (hash TEXT NOT NULL, hash_type TEXT NOT NULL DEFAULT 'sha256',"
               " category TEXT NOT NULL DEFAULT '', source TEXT NOT NULL DEFAULT '', added_at INTEGER NOT "
               "NULL DEFAULT 0,"
               " PRIMARY KEY (hash, hash_type));"
               "INSERT INTO blocked_hashes (hash) VALUES ('bad');"
               "CREATE TABLE vessa_confirmations (peer_id TEXT NOT NULL, cid TEXT NOT NULL,"
               " last_confirmed INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (peer_id, cid));"
               "INSERT INTO vessa_confirmations VALUES ('p', 'c', 1);"));
    if (with_custom_paths) {
      ASSERT_TRUE(c.execute("INSERT INTO config VALUES ('media:custom_path', ?1), ('vessa:custom_path', ?2)",
                            custom_media.string(), custom_vessa.string()));
    }
    // Seven of these go with a reset. The last one, identity.key, lies among them to show that the
    // folder is not simply emptied.
    for (const char* f :
         {"bootstrap_nodes.txt", "bootstrap_known_alive.txt", "known_peers.txt", "hubra_nodes.txt",
          "pinner_nodes.txt", "vessa_registry.json", "peer_filter_v2.done", "identity.key"}) {
      touch(data / f);
    }
    touch(data / "media" / cid);
    touch(data / "media" / "_shared" / cid);
    touch(custom_media / cid);
    // Content files, their side files and the fragment folder lie next to things a user might keep
    // in the same place, including a folder of their own.
    touch(custom_media / (cid + ".mime"), "image/png");
    touch(custom_media / (cid + ".part"));
    touch(custom_media / "_fragments" / cid);
    touch(custom_media / "my-notes.txt");
    touch(custom_media / "Holidays" / "photo.jpg");
    touch(custom_vessa / "aa" / cid);
    touch(custom_vessa / "readme.txt");
  }
};

TEST(StoreReset, EarlierGenerationClearsContentAndPeerBooks) {
  GenerationFixture f;
  f.lay_out("2", true);
  auto store = open_ok(f.db);
  ASSERT_TRUE(store);
  auto c = raw(f.db / "quillbeam.db");
  // Several of these tables are missing from the old file and are made during the open. As count
  // gives -1 for a missing table, a result of 0 shows both that the table exists and that it is
  // empty.
  for (const char* t : {"groups", "messages", "directory", "peers", "media_index", "shared_files",
                        "shared_albums", "tombstones", "reports", "likes", "reputation", "global_reputation",
                        "group_stats", "group_sync_state", "vessa_fragments", "blocked_events"}) {
    EXPECT_EQ(count(c, t), 0) << t;
  }
  // These two tables held one row each before the open and are left out of the clearing, even
  // though the fragments themselves are cleared.
  EXPECT_EQ(count(c, "blocked_hashes"), 1);
  EXPECT_EQ(count(c, "vessa_confirmations"), 1);
  EXPECT_EQ(store->get_config("network_version").value(), "3");
  EXPECT_EQ(store->get_config("identity:seed_acknowledged").value(), "1");

  for (const char* f2 :
       {"bootstrap_nodes.txt", "bootstrap_known_alive.txt", "known_peers.txt", "hubra_nodes.txt",
        "pinner_nodes.txt", "vessa_registry.json", "peer_filter_v2.done"}) {
    EXPECT_FALSE(fs::exists(f.data / f2)) << f2;
  }
  EXPECT_TRUE(fs::exists(f.data / "identity.key"));
  // The folder must still exist afterwards, but with nothing in it.
  EXPECT_TRUE(fs::is_directory(f.data / "media"));
  EXPECT_TRUE(fs::is_empty(f.data / "media"));

  // Custom folders lose what the stores put there and keep the user's own files.
  EXPECT_FALSE(fs::exists(f.custom_media / f.cid));
  EXPECT_FALSE(fs::exists(f.custom_media / (f.cid + ".mime")));
  EXPECT_FALSE(fs::exists(f.custom_media / (f.cid + ".part")));
  EXPECT_FALSE(fs::exists(f.custom_media / "_fragments"));
  EXPECT_TRUE(fs::exists(f.custom_media / "my-notes.txt"));
  EXPECT_TRUE(fs::exists(f.custom_media / "Holidays" / "photo.jpg"));
  // The two-letter folder made for the content file goes as a whole, while the user's file beside
  // it and the custom folder itself remain.
  EXPECT_FALSE(fs::exists(f.custom_vessa / "aa"));
  EXPECT_TRUE(fs::exists(f.custom_vessa / "readme.txt"));
  EXPECT_TRUE(fs::is_directory(f.custom_vessa));
}

TEST(StoreReset, CurrentGenerationTouchesNothing) {
  GenerationFixture f;
  // The same layout as in the test before, with the custom folders configured; the generation text
  // is the one difference, so that alone decides whether content is cleared.
  f.lay_out("3", true);
  ASSERT_TRUE(open_ok(f.db));
  auto c = raw(f.db / "quillbeam.db");
  EXPECT_EQ(count(c, "messages"), 1);
  EXPECT_EQ(count(c, "groups"), 1);
  EXPECT_TRUE(fs::exists(f.data / "known_peers.txt"));
  EXPECT_TRUE(fs::exists(f.data / "media" / f.cid));
  EXPECT_TRUE(fs::exists(f.custom_media / f.cid));
}

TEST(StoreReset, GenerationTextMustMatchExactly) {
  // The generation is compared as text. The first three would equal 3 if read as numbers, and "4"
  // shows that a higher generation clears the content as well.
  for (const char* gen : {"03", " 3", "3 ", "4"}) {
    GenerationFixture f;
    f.lay_out(gen, false);
    ASSERT_TRUE(open_ok(f.db));
    auto c = raw(f.db / "quillbeam.db");
    EXPECT_EQ(count(c, "messages"), 0) << "generation '" << gen << "'";
    EXPECT_FALSE(fs::exists(f.data / "known_peers.txt"));
  }
}

TEST(StoreReset, EmptyCustomPathClearsOnlyTheDataMediaFolder) {
  GenerationFixture f;
  // Without a recorded generation the open clears content just as it does for an earlier one.
  f.lay_out(nullptr, false);
  {
    auto c = raw(f.db / "quillbeam.db");
    // The setting exists but is empty. It has to count as no custom folder and not as a path to
    // clear.
    ASSERT_TRUE(c.exec("INSERT INTO config VALUES ('media:custom_path', '')"));
  }
  ASSERT_TRUE(open_ok(f.db));
  EXPECT_TRUE(fs::is_empty(f.data / "media"));
  EXPECT_TRUE(fs::exists(f.custom_media / f.cid));  // never configured, never touched
}

TEST(StoreReset, UnreadableGenerationFailsTheOpenAndClearsNothing) {
  GenerationFixture f;
  f.lay_out(nullptr, false);
  {
    auto c = raw(f.db / "quillbeam.db");
    // A value of the wrong type cannot be read as the generation text.
    ASSERT_TRUE(c.exec("INSERT INTO config VALUES ('network_version', x'33')"));
  }
  // A generation that cannot be read differs from one that is missing: the missing one in the test
  // above leads to clearing, this one has to stop the open before anything is deleted.
  auto r = SqliteStore::open(f.db);
  ASSERT_FALSE(r);
  auto c = raw(f.db / "quillbeam.db");
  EXPECT_EQ(count(c, "messages"), 1);
  EXPECT_TRUE(fs::exists(f.data / "known_peers.txt"));
  EXPECT_TRUE(fs::exists(f.data / "media" / f.cid));
}

TEST(StoreReset, FailedTableBatchKeepsFilesAndRetriesNextOpen) {
  GenerationFixture f;
  f.lay_out("2", false);
  {
    // A trigger that aborts the batch half-way stands in for a failing statement.
    auto c = raw(f.db / "quillbeam.db");
    // A delete trigger fires for rows, not for statements on empty tables. It works here because
    // the old file holds two reputation rows.
    ASSERT_TRUE(c.exec(
        "CREATE TRIGGER block_reset BEFORE DELETE ON reputation BEGIN SELECT RAISE(ABORT, 'nope'); END;"));
  }
  // Unlike a failed migration, a failed reset does not fail the open: the store comes up with the
  // old content in place.
  ASSERT_TRUE(open_ok(f.db));
  {
    auto c = raw(f.db / "quillbeam.db");
    EXPECT_EQ(count(c, "messages"), 1);  // rolled back as a whole
    // The files may go after the table batch has succeeded and not before, or the rollback would
    // bring back rows whose files are gone.
    EXPECT_TRUE(fs::exists(f.data / "known_peers.txt"));
    EXPECT_TRUE(fs::exists(f.data / "media" / f.cid));
    auto gen = c.query_one("SELECT value FROM config WHERE key = 'network_version'",
                           [](const Row& r) { return r.text(0); });
    // The old generation has to stay recorded, since it is what makes the next open try the reset
    // again.
    EXPECT_EQ(gen->value(), "2");
    ASSERT_TRUE(c.exec("DROP TRIGGER block_reset"));
  }
  auto store = open_ok(f.db);
  EXPECT_EQ(store->get_config("network_version").value(), "3");
  EXPECT_FALSE(fs::exists(f.data / "known_peers.txt"));
}

TEST(StoreReset, SecondOpenAfterResetDeletesNothing) {
  GenerationFixture f;
  f.lay_out("2", false);
  ASSERT_TRUE(open_ok(f.db));
  // Puts back files like those the reset has just removed. The generation is now current, so the
  // second open must treat them as new content and leave them.
  touch(f.data / "known_peers.txt", "peer");
  touch(f.data / "media" / f.cid);
  ASSERT_TRUE(open_ok(f.db));
  EXPECT_TRUE(fs::exists(f.data / "known_peers.txt"));
  EXPECT_TRUE(fs::exists(f.data / "media" / f.cid));
}

}  // namespace
}  // namespace qb::core::store_core_test

namespace qb::core::store_core_test {
namespace {

// Runs a whole statement, where count takes just a table. It gives -1 both for an error and for a
// result without rows, so callers should expect other numbers.
std::int64_t one_number(Connection& c, const std::string& sql) {
  auto r = c.query_one(sql, [](const Row& row) { return row.i64(0); });
  return r && *r ? **r : -1;
}

TEST(StoreStatements, AKeptStatementRunsAgainWithFreshBindings) {
  testing::TempDir dir;
  Connection c = raw(dir.path() / "kept.db");
  ASSERT_TRUE(c.exec("CREATE TABLE t (k INTEGER, v TEXT)"));
  // The same text is used for all inserts, because a kept statement is found again by its text.
  const std::string insert = "INSERT INTO t (k, v) VALUES (?1, ?2)";
  ASSERT_TRUE(c.execute(insert, 1, "one"));
  ASSERT_TRUE(c.execute(insert, 2, "two"));
  // A statement left on its first row is rewound, so it holds nothing open.
  auto first = c.query_one("SELECT v FROM t ORDER BY k", [](const Row& row) { return row.text(0); });
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "one");
  auto both = c.query("SELECT v FROM t ORDER BY k", [](const Row& row) { return row.text(0); });
  ASSERT_TRUE(both);
  EXPECT_EQ(*both, (std::vector<std::string>{"one", "two"}));
  // SQLite refuses to drop a table while a statement is still reading from it, so this also shows
  // that the single-row query above was rewound.
  ASSERT_TRUE(c.exec("DROP TABLE t"));
  // The kept insert now refers to a missing table and has to fail. Once the table is back, the
  // same text must work again, so the failure may not stick to it.
  EXPECT_FALSE(c.execute(insert, 3, "three"));
  ASSERT_TRUE(c.exec("CREATE TABLE t (k INTEGER, v TEXT)"));
  EXPECT_TRUE(c.execute(insert, 3, "three"));
  EXPECT_EQ(count(c, "t"), 1);
}

TEST(StoreStatements, UnownedBindingsAreReadByTheStepAndDoNotOutliveTheStatement) {
  testing::TempDir dir;
  Connection c = raw(dir.path() / "unowned.db");
  // The columns v and w have no declared type, so SQLite stores the values without converting them
  // and typeof shows the kind that was bound.
  ASSERT_TRUE(c.exec("CREATE TABLE t (k INTEGER, v, w)"));
  const std::string insert = "INSERT INTO t (k, v, w) VALUES (?1, ?2, ?3)";
  // Shows the kind and the content of both columns in one text, for example "text:'' blob:X''" for
  // two empty values, or "none" when the row is missing.
  auto typed = [&](std::int64_t k) {
    auto r = c.query_one(
        "SELECT typeof(v) || ':' || quote(v) || ' ' || typeof(w) || ':' || quote(w) FROM t WHERE k = ?1",
        [](const Row& row) { return row.text(0); }, k);
    return r && *r ? **r : std::string("none");
  };
  {
    auto st = c.prepare(insert);
    ASSERT_TRUE(st);
    // Empty values keep their kinds: an empty text and an empty blob, never NULL.
    const std::string no_text;
    const Bytes no_bytes;
    // The statement reads these values where they lie when it steps, so they have to outlive the
    // step. Temporaries would be gone at the end of this line.
    ASSERT_TRUE(st->bind_all_unowned(std::int64_t{2}, no_text, no_bytes));
    ASSERT_TRUE(st->step());
    // Rewinding lets the statement run again but does not clear its bindings; they last until they
    // are bound anew or cleared.
    st->reset();
    // Heap values, freed once the statement has run and been rewound.
    auto text = std::make_unique<std::string>(std::string(300, 'x') + "end");
    auto bytes = std::make_unique<Bytes>(Bytes{0xde, 0xad});
    // The text is too long for the string's inner buffer, so its characters lie on the heap and
    // are really freed below.
    ASSERT_TRUE(st->bind_all_unowned(std::int64_t{1}, *text, *bytes));
    ASSERT_TRUE(st->step());
    st->reset();
    // The values are freed while the statement still exists; it goes back to the connection at the
    // end of this block. From here on nothing may read through the old bindings.
    text.reset();
    bytes.reset();
  }
  EXPECT_EQ(typed(1), "text:'" + std::string(300, 'x') + "end' blob:X'DEAD'");
  EXPECT_EQ(typed(2), "text:'' blob:X''");
  // The statement handed back forgets those bindings: whoever runs the same text next and
  // binds less gets NULL, not the freed bytes.
  auto again = c.prepare(insert);
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->bind(1, std::int64_t{3}));
  ASSERT_TRUE(again->step());
  EXPECT_EQ(typed(3), "null:NULL null:NULL");
}

TEST(StoreStatements, OneTextUsedInsideItselfGetsASecondStatement) {
  testing::TempDir dir;
  Connection c = raw(dir.path() / "nested.db");
  ASSERT_TRUE(c.exec("CREATE TABLE t (k INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  const std::string sql = "SELECT k FROM t WHERE k >= ?1 ORDER BY k";
  std::vector<std::int64_t> inner;
  auto outer = c.query(
      sql,
      [&](const Row& row) -> StoreResult<std::int64_t> {
        auto k = row.i64(0);
        if (!k) return k;
        // Runs the same text while the outer query stands on a row. With one shared statement,
        // this call would bind a new ?1 and rewind the outer loop, which would then lose its
        // place.
        auto next = c.query_one(
            sql, [](const Row& r) { return r.i64(0); }, *k + 1);
        if (next && *next) inner.push_back(**next);
        return k;
      },
      1);
  ASSERT_TRUE(outer);
  EXPECT_EQ(*outer, (std::vector<std::int64_t>{1, 2, 3}));
  // Each outer row asks for the next number: 1 finds 2 and 2 finds 3, while 3 looks for 4 or more
  // and finds nothing.
  EXPECT_EQ(inner, (std::vector<std::int64_t>{2, 3}));
}

TEST(StoreStatements, MoreTextsThanAreKeptStillRun) {
  testing::TempDir dir;
  Connection c = raw(dir.path() / "many.db");
  // Each text selects its own number, so a statement handed out for the wrong text would show as a
  // wrong result. The second round asks again for texts that have had to make room for later ones.
  for (int round = 0; round < 2; ++round)
    for (int i = 0; i < 400; ++i) EXPECT_EQ(one_number(c, "SELECT " + std::to_string(i)), i);
}

}  // namespace
}  // namespace qb::core::store_core_test
