/*
 * Times a full history pull against the cheapest way of getting the same rows onto disk. One
 * generator, sync_message, supplies both sides, so the fake node and the hand-written insert carry
 * the same rows. run_sync_half first loads the node, creates the groups in a local store and
 * writes the node's address into the data directory; then it times the sync and rejects errors or
 * a count other than 50,000. The floor follows on a second store file, whose schema must already
 * exist when hand_written_insert opens it. Failures go to die, so the figures belong to a complete
 * run.
 */
#include "sync_half.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "bench_support.h"
#include "desktop/src/commands/hubra/hubra_sync_commands.h"
#include "desktop/src/state/app_state.h"
#include "desktop/tests/fake_hubra_api.h"

namespace qb::bench {

namespace {

namespace fs = std::filesystem;

constexpr int kSyncGroups = 100;
constexpr int kSyncPerGroup = 500;
constexpr std::int64_t kSyncBase = 1'600'000'000;

std::string sync_group_id(int g) { return fmt::format("grupo {:03}", g); }

core::ChatMessage sync_message(int g, int i) {
  core::ChatMessage m;
  // The multiplier is odd, so the 32-bit wrap keeps the prefixes distinct while scattering their
  // order: i = 1 gives 9e3779b1, i = 2 wraps to 3c6ef362. The group number keeps ids apart between
  // groups that share an i.
  m.id = fmt::format("{:08x}-{:04}-msg", static_cast<unsigned>(i) * 2654435761u, g);
  m.group_id = sync_group_id(g);
  m.sender_peer_id = Bytes(38, static_cast<std::uint8_t>(g));
  m.sender_name = "bench";
  m.timestamp = kSyncBase + i;
  m.text = fmt::format("message {} of group {}: some words of an ordinary chat line", i, g);
  if (i % 10 == 0) {
    // Numbered across all groups, so no two messages share a media id: message 10 of group 1 is
    // 510, or 1fe in hex, padded to 64 digits. A tenth of the rows, 50 per group, take this
    // branch.
    m.media_cid = fmt::format("{:064x}", g * kSyncPerGroup + i);
    m.media_type = "image/jpeg";
    m.media_filename = "foto.jpg";
    m.media_size = 100'000;
    m.media_width = 800;
    m.media_height = 600;
  }
  return m;
}

void sync_check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    die(fmt::format("{}: {}", what, sqlite3_errmsg(db)));
}

// The floor: the same rows inserted with one prepared statement in one transaction, into a
// store file of the same schema.
double hand_written_insert(const fs::path& file) {
  sqlite3* db = nullptr;
  sync_check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr), db,
             "open");
  sync_check(
      sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr), db,
      "pragmas");
  const auto start = WallClock::now();
  sync_check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  sync_check(
      sqlite3_prepare_v2(db,
                         "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text, "
                         "media_cid, media_type, media_filename, media_size, media_width, media_height) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                         -1, &ins, nullptr),
      db, "prepare");
  for (int g = 0; g < kSyncGroups; ++g) {
    for (int i = 0; i < kSyncPerGroup; ++i) {
      const core::ChatMessage m = sync_message(g, i);
      // m lives for one iteration, so SQLite is told to take its own copy of the text.
      sqlite3_bind_text(ins, 1, m.id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 2, m.group_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(ins, 3, m.sender_peer_id.data(), static_cast<int>(m.sender_peer_id.size()),
                        SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 4, m.sender_name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 5, m.timestamp);
      sqlite3_bind_text(ins, 6, m.text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 7, m.media_cid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 8, m.media_type.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ins, 9, m.media_filename.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins, 10, m.media_size);
      sqlite3_bind_int64(ins, 11, m.media_width);
      sqlite3_bind_int64(ins, 12, m.media_height);
      sync_check(sqlite3_step(ins), db, "insert");
      sqlite3_reset(ins);
    }
  }
  sqlite3_finalize(ins);
  sync_check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
  const double took = seconds_between(start, WallClock::now());
  sqlite3_close(db);
  return took;
}

std::shared_ptr<core::SqliteStore> open_store(const fs::path& dir) {
  auto opened = core::SqliteStore::open(dir);
  if (!opened) die(opened.error().text());
  return *opened;
}

}  // namespace

int run_sync_half() {
  ::setenv("QUILLNODE_ALLOW_LOOPBACK", "1", 1);
  const fs::path root = fs::temp_directory_path() / "qb-replication-bench-sync";
  fs::remove_all(root);
  fs::create_directories(root / "node");

  desktop::testing::FakeHubraApi hubra;
  for (int g = 0; g < kSyncGroups; ++g)
    for (int i = 0; i < kSyncPerGroup; ++i) hubra.add_message(sync_message(g, i));

  auto store = open_store(root / "node" / "db");
  // Creating the groups ahead of the clock keeps their cost out of the timed pull.
  for (int g = 0; g < kSyncGroups; ++g) {
    core::Group group;
    group.id = sync_group_id(g);
    group.name = group.id;
    if (auto put = store->upsert_group(group); !put) die(put.error().text());
  }
  {
    FILE* list = std::fopen((root / "node" / "hubra_nodes.txt").c_str(), "w");
    if (!list) die("cannot write hubra_nodes.txt");
    std::fputs(hubra.base().c_str(), list);
    std::fclose(list);
  }
  // io lends its executor to the channels and the network handle and is declared before them, so
  // it outlives them. Nothing in this function runs it.
  asio::io_context io;
  desktop::NetworkChannels channels = desktop::make_network_channels(io.get_executor());
  auto state = desktop::build_app_state(desktop::AppStateParts{
      .data_dir = root / "node",
      .local_peer_id = {},
      .store = store,
      .network = desktop::NetworkHandle(io.get_executor(), channels.commands, channels.downloads,
                                        channels.seeks, Clock::real()),
  });

  std::printf("sync_from_hubra: %d groups x %d messages from one hubra node on loopback\n", kSyncGroups,
              kSyncPerGroup);
  const auto start = WallClock::now();
  auto result = block_on(desktop::sync_from_hubra_nodes(*state, Clock::real()));
  const double pulled = seconds_between(start, WallClock::now());
  if (!result) die(result.error());
  if (!result->errors.empty()) die(result->errors.front());
  const auto expected = static_cast<std::uint32_t>(kSyncGroups * kSyncPerGroup);
  // A short count would set a smaller job against the full floor and flatter the ratio, so it ends
  // the run.
  if (result->synced != expected) die(fmt::format("synced {} of {}", result->synced, expected));

  // The floor on a fresh store file of the same schema.
  open_store(root / "floor" / "db").reset();
  const double floor = hand_written_insert(root / "floor" / "db" / "quillbeam.db");

  std::printf("%-44s %10.3f s  (%8.0f rows/s)\n", "sync_from_hubra (HTTP, JSON, checks, store)", pulled,
              expected / pulled);
  std::printf("%-44s %10.3f s  (%8.0f rows/s)\n", "hand-written sqlite3 insert, one transaction", floor,
              expected / floor);
  // Seconds over seconds: a pull of 1.5 s against a floor of 0.5 s prints 3.00.
  std::printf("%-44s %10.2f\n", "ratio sync / floor", pulled / floor);
  fs::remove_all(root);
  return 0;
}

}  // namespace qb::bench
