// Groups benchmark: the message and directory commands through the real dispatcher and
// command table, each timed beside the bare store call that does the same storage work (and,
// for sending, a hand-written sqlite3 INSERT of the same row), printed as ratios from one
// run. The network-command channel is drained and no hubra node is known, so a send costs
// what the command itself costs. Times are printed, never judged.
#include <fmt/format.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "command_bench.h"
#include "core/src/identity/identity.h"
#include "core/src/storage/sqlite_store.h"
#include "desktop/src/commands/command_registry.h"
#include "desktop/src/commands/dispatch.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/network_handle.h"
#include "p2p/src/core/peer_id.h"

namespace {

namespace fs = std::filesystem;
using qb::core::ChatMessage;
using qb::core::SqliteStore;
using namespace qb::desktop;
using namespace qb::bench;

// Each of the three ways of sending runs this many times, so their average times cover equal work.
constexpr int kSends = 10'000;
// This must stay well above twice kPage, because the page positions in main are drawn from
// kPageGroupSize - 2 * kPage rows.
constexpr int kPageGroupSize = 100'000;
constexpr int kDirectoryRows = 10'000;
constexpr int kPage = 50;
constexpr std::int64_t kBaseTs = 1'600'000'000;

// The row depends only on its arguments, so the store run and the raw run get the same content for
// the same i. The multiplier is odd, so the 32-bit product differs for each i and scatters ids
// instead of handing them to the index in rising order: i = 1 gives "9e3779b1-bench-000001", i = 2
// gives "3c6ef362-bench-000002". Fields not set here keep the defaults of ChatMessage.
ChatMessage text_row(std::string group, int i, const qb::Bytes& sender) {
  ChatMessage m;
  m.id = fmt::format("{:08x}-bench-{:06}", static_cast<unsigned>(i) * 2654435761u, i);
  m.group_id = std::move(group);
  m.sender_peer_id = sender;
  m.sender_name = "bench";
  m.timestamp = kBaseTs + i;
  m.text = fmt::format("message number {} of the benchmark", i);
  return m;
}

// The hand-written floor of one row: the same 19 columns, prepared per call like the store.
void raw_insert(sqlite3* db, const ChatMessage& m) {
  // No transaction is opened around the statement, so each row commits by itself, and that commit
  // is part of the measured time.
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO messages (id, group_id, sender_peer_id, sender_name, "
                           "timestamp, text, reply_to_id, media_cid, media_type, media_filename, media_size, "
                           "media_width, media_height, thumb_cid, thumb_data, hls_manifest, hls_init_cid, "
                           "hls_segment_cids, reshare_of_msg_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                           "?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)",
                           -1, &st, nullptr),
        db, "prepare insert");
  // SQLITE_STATIC makes SQLite read the caller's buffers without a copy. That holds because m
  // outlives the step and the finalize below.
  sqlite3_bind_text(st, 1, m.id.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_text(st, 2, m.group_id.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_blob(st, 3, m.sender_peer_id.data(), static_cast<int>(m.sender_peer_id.size()), SQLITE_STATIC);
  sqlite3_bind_text(st, 4, m.sender_name.c_str(), -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 5, m.timestamp);
  sqlite3_bind_text(st, 6, m.text.c_str(), -1, SQLITE_STATIC);
  // Columns 7 to 10 are reply_to_id, media_cid, media_type and media_filename. They get empty
  // strings rather than NULL, as a parameter left unbound would be NULL. A column added to the
  // list above shifts the ranges in these loops.
  for (int col = 7; col <= 10; ++col) sqlite3_bind_text(st, col, "", -1, SQLITE_STATIC);
  for (int col = 11; col <= 13; ++col) sqlite3_bind_int64(st, col, 0);
  sqlite3_bind_text(st, 14, "", -1, SQLITE_STATIC);
  // The pointer is not null, so a length of 0 stores an empty blob; a null pointer would store
  // NULL.
  sqlite3_bind_blob(st, 15, "", 0, SQLITE_STATIC);
  for (int col = 16; col <= 19; ++col) sqlite3_bind_text(st, col, "", -1, SQLITE_STATIC);
  // A finished INSERT steps to SQLITE_DONE, not SQLITE_OK, so check has to accept both codes.
  check(sqlite3_step(st), db, "insert");
  sqlite3_finalize(st);
}

// 100,000 messages of one group in one transaction, two to a second, every fourth with media.
void fill_page_group(const fs::path& file, const std::string& group) {
  // The rows go in through a connection of their own, closed at the end. The messages table must
  // already exist, since nothing here creates it.
  sqlite3* db = open_raw(file);
  // One transaction means one commit for the whole fill instead of 100,000.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  check(
      sqlite3_prepare_v2(db,
                         "INSERT INTO messages (id, group_id, sender_peer_id, sender_name, timestamp, text, "
                         "media_cid, media_type, media_filename, media_size) "
                         "VALUES (?1, ?2, ?3, 'bench', ?4, ?5, ?6, ?7, ?8, ?9)",
                         -1, &ins, nullptr),
      db, "prepare fill");
  const unsigned char sender[4] = {0, 36, 8, 1};
  for (int i = 0; i < kPageGroupSize; ++i) {
    // The same formula is repeated in main to name rows as page positions, so the two must change
    // together.
    const auto id = fmt::format("{:08x}-{:06}", static_cast<unsigned>(i) * 2654435761u, i);
    const auto text = fmt::format("message {} of the paged group", i);
    const bool media = i % 4 == 0;
    // The cid is the row number as 64 hex digits, so each media row has its own: i = 4 gives 63
    // zeros and a 4. Other rows get an empty string.
    const auto cid = media ? fmt::format("{:064x}", i) : std::string();
    // SQLITE_TRANSIENT makes SQLite copy the text, needed because id, text and cid die at the end
    // of each pass while the bindings survive the reset. The sender array and the literals live
    // longer and can be STATIC.
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, group.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 3, sender, 4, SQLITE_STATIC);
    // Integer division gives rows 0 and 1 the same second, rows 2 and 3 the next. A timestamp
    // alone therefore does not name a row, and paging needs the id as well.
    sqlite3_bind_int64(ins, 4, kBaseTs + i / 2);
    sqlite3_bind_text(ins, 5, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 6, cid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 7, media ? "image/jpeg" : "", -1, SQLITE_STATIC);
    sqlite3_bind_text(ins, 8, media ? "photo.jpg" : "", -1, SQLITE_STATIC);
    sqlite3_bind_int64(ins, 9, media ? 100'000 : 0);
    check(sqlite3_step(ins), db, "fill step");
    // The reset readies the statement for the next row but keeps its bindings, so every parameter
    // is bound again on each pass.
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  // The order matters: the checkpoint cannot run inside the open transaction. ANALYZE gives the
  // query planner statistics for the new rows, and the checkpoint moves a write-ahead log into the
  // database file, so the timed reads do not have to go through it.
  check(sqlite3_exec(db, "COMMIT; ANALYZE; PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr), db,
        "commit fill");
  sqlite3_close(db);
}

// Fills the directory with rows that follow from i alone, in one transaction. The table must be
// empty beforehand, because main expects list_directory to return exactly kDirectoryRows rows.
void fill_directory(const fs::path& file) {
  sqlite3* db = open_raw(file);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
  sqlite3_stmt* ins = nullptr;
  // The creator is the same four-byte blob in every row, equal to the sender bytes used for the
  // paged group.
  check(sqlite3_prepare_v2(
            db,
            "INSERT INTO directory (id, name, description, creator_peer_id, created_at, topic_ids, "
            "tags, member_count, creator_name) VALUES (?1, ?2, ?3, x'00240801', ?4, ?5, ?6, ?7, "
            "'bench')",
            -1, &ins, nullptr),
        db, "prepare directory");
  // Accents and capitals are mixed on purpose in the data, so searches meet words that differ from
  // the query in case.
  const char* topics[] = {"música",  "Fotografía", "viajes", "cocina",
                          "Ciencia", "deportes",   "cine",   "libros"};
  for (int i = 0; i < kDirectoryRows; ++i) {
    const auto id = fmt::format("{:032x}", static_cast<unsigned>(i) * 2654435761u);
    const auto name = fmt::format("Grupo de {} número {}", topics[i % 8], i);
    // The name's topic changes with every row and the description's every eight, so 64 rows in a
    // line cover all pairs. Row 10 has "viajes" in its name and "Fotografía" in its description.
    const auto description = fmt::format("Un grupo sobre {} y otras cosas", topics[(i / 8) % 8]);
    const auto topic_ids = fmt::format(R"(["qlbm3/group/{}"])", id);
    const auto tags = fmt::format(R"(["{}","bench"])", topics[i % 8]);
    sqlite3_bind_text(ins, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 3, description.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(ins, 4, kBaseTs + i);
    sqlite3_bind_text(ins, 5, topic_ids.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(ins, 6, tags.c_str(), -1, SQLITE_TRANSIENT);
    // Member counts cycle from 1 to 50.
    sqlite3_bind_int64(ins, 7, 1 + i % 50);
    check(sqlite3_step(ins), db, "directory step");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  check(sqlite3_exec(db, "COMMIT; ANALYZE;", nullptr, nullptr, nullptr), db, "commit directory");
  sqlite3_close(db);
}

}  // namespace

int main(int argc, char** argv) {
  qb::bench::program_name = "groups_bench";
  // The whole tree under this path is deleted here and again at the end, so an argument must name
  // a folder that can be lost. Starting empty also keeps the row counts checked below exact.
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "qb-groups-bench";
  fs::remove_all(root);
  // Adds up result sizes so that the results are used; a total of zero becomes exit code 1.
  std::size_t sink = 0;
  {
    Bench bench(root);
    const fs::path file = root / "db" / "quillbeam.db";
    const qb::Bytes own = bench.state->local_peer_id.to_bytes();

    // ---- Sending: the command against the store write it makes and a bare INSERT.
    std::printf("sending %d messages three ways...\n", kSends);
    const double send_us = time_each(kSends, [&](int i) {
      sink += bench
                  .call("send_message",
                        fmt::format(
                            R"({{"groupId":"bench-send","text":"message number {} of the benchmark"}})", i))
                  .size();
    });
    // The row is built inside the timed call here and in the raw run, so both carry the same
    // formatting cost.
    const double upsert_us = time_each(kSends, [&](int i) {
      if (auto r = bench.store->upsert_message(text_row("bench-store", i, own)); !r) die(r.error().text());
    });
    sqlite3* writer = open_raw(file);
    const double insert_us =
        time_each(kSends, [&](int i) { raw_insert(writer, text_row("bench-raw", i, own)); });
    sqlite3_close(writer);
    // The three ratios are linked: with 30, 20 and 10 µs they are 1.5, 3 and 2, and the first
    // times the last gives the middle one.
    report("send_message (dispatcher)", send_us, "upsert_message", upsert_us);
    report("send_message (dispatcher)", send_us, "sqlite3 INSERT", insert_us);
    report("upsert_message", upsert_us, "sqlite3 INSERT", insert_us);

    // ---- Pages of a large group with a quarter media messages (none of it on disk).
    std::printf("\nfilling %d messages in one group...\n", kPageGroupSize);
    const std::string paged = "bench-paged";
    fill_page_group(file, paged);
    // The fixed seed gives the same 512 positions in every run.
    std::mt19937 rng(7);
    std::vector<std::pair<std::int64_t, std::string>> positions;
    for (int k = 0; k < 512; ++k) {
      // Draws i from 50 to 99,949, so a full page always lies before it. At i = 50 the second is
      // 25, and seconds 0 to 24 hold two rows each, which makes exactly 50.
      const int i = kPage + static_cast<int>(rng() % (kPageGroupSize - 2 * kPage));
      positions.emplace_back(kBaseTs + i / 2,
                             fmt::format("{:08x}-{:06}", static_cast<unsigned>(i) * 2654435761u, i));
    }
    // Built once, outside the timed call, unlike the arguments of get_messages_before, which
    // change with each position.
    const std::string recent_args = fmt::format(R"({{"groupId":"{}","limit":{}}})", paged, kPage);
    const auto [recent_cmd, recent_store] = paired_per_call(
        [&](int) { sink += bench.call("get_messages", recent_args).size(); },
        [&](int) {
          auto page = bench.store->get_recent_messages(paged, kPage);
          // A short or failed page ends the run, since its time would not be that of 50 rows.
          if (!page || page->size() != kPage) die("recent page");
          sink += page->size();
        });
    report("get_messages (50)", recent_cmd, "get_recent_messages", recent_store);
    const auto [before_cmd, before_store] = paired_per_call(
        [&](int i) {
          const auto& p = positions[static_cast<std::size_t>(i) % positions.size()];
          sink += bench
                      .call("get_messages_before",
                            fmt::format(R"({{"groupId":"{}","beforeTimestamp":{},"beforeId":"{}","limit":{}}})",
                                        paged, p.first, p.second, kPage))
                      .size();
        },
        [&](int i) {
          const auto& p = positions[static_cast<std::size_t>(i) % positions.size()];
          auto page = bench.store->get_messages_before(paged, p.first, p.second, kPage);
          if (!page || page->size() != kPage) die("before page");
          sink += page->size();
        });
    report("get_messages_before (50)", before_cmd, "get_messages_before (store)", before_store);

    // ---- Directory search against reading the directory.
    std::printf("\nfilling %d directory rows...\n", kDirectoryRows);
    fill_directory(file);
    const double list_us = time_per_call([&](int) {
      auto rows = bench.store->list_directory();
      if (!rows || rows->size() != kDirectoryRows) die("list_directory");
      sink += rows->size();
    });
    // Without the command in the table there is no ratio to print, so only the time of the full
    // read is shown.
    if (!bench.registered("search_groups")) {
      std::printf("%-34s search_groups not registered   (list_directory %.2f µs/call)\n", "search_groups",
                  list_us);
    } else {
      const double search_us = time_per_call([&](int i) {
        // The queries cover an accented word, a different case, a number and a miss. "número 12"
        // occurs in 111 names (12, 120 to 129, 1200 to 1299), and "nada de esto" in none.
        const char* queries[] = {"música", "FOTO", "número 12", "nada de esto"};
        sink += bench
                    .call("search_groups",
                          fmt::format(R"({{"query":"{}","tag":""}})", queries[static_cast<unsigned>(i) % 4]))
                    .size();
      });
      report("search_groups (10,000 rows)", search_us, "list_directory", list_us);
    }
    std::printf("\n(ratio = command time / floor time, both measured in this run)\n");
  }
  // The block above has ended, so bench is already destroyed when its folder goes.
  fs::remove_all(root);
  return sink == 0 ? 1 : 0;
}
