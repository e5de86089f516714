// Small helpers shared by the store operation suites: a store opened on a temp folder with
// a manual clock, a raw connection for planting rows, record builders and log capture.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/src/clock.h"
#include "base/src/log.h"
#include "base/testing/test_support.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core::fixture {

namespace fs = std::filesystem;

inline constexpr std::int64_t kNow = 1'700'000'000;

// One store per test: its own folder, four readers, time standing still at kNow.
struct StoreTest : ::testing::Test {
  qb::testing::TempDir tmp;
  ManualClock clock{kNow};
  std::shared_ptr<SqliteStore> store;

  fs::path dir() const { return tmp / "data" / "db"; }

  std::shared_ptr<SqliteStore> open(StoreOptions o = {}) {
    if (!o.hardware_threads) o.hardware_threads = [] { return std::optional<unsigned>(4); };
    o.clock = &clock;
    auto s = SqliteStore::open(dir(), std::move(o));
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? *s : nullptr;
  }
  void SetUp() override { store = open(); }

  // A connection of its own for planting rows the operations would never write.
  Connection raw() {
    auto c = Connection::open(dir() / "quillbeam.db");
    EXPECT_TRUE(c);
    return std::move(*c);
  }
  void exec(std::string_view sql) {
    auto c = raw();
    auto r = c.exec(sql);
    ASSERT_TRUE(r) << r.error().text();
  }
  std::int64_t count(const std::string& table_and_filter) {
    auto c = raw();
    auto r =
        c.query_one("SELECT COUNT(*) FROM " + table_and_filter, [](const Row& row) { return row.i64(0); });
    return r && *r ? **r : -1;
  }
};

inline ChatMessage msg(std::string group, std::string id, std::int64_t ts, std::int64_t media_size = 0) {
  ChatMessage m;
  m.id = std::move(id);
  m.group_id = std::move(group);
  m.sender_peer_id = {0x00, 0x24, 0x08, 0x01};
  m.sender_name = "ana";
  m.timestamp = ts;
  m.text = "hola " + m.id;
  m.media_size = media_size;
  return m;
}

inline Group group(std::string id, std::string name) {
  Group g;
  g.id = std::move(id);
  g.name = std::move(name);
  g.description = "desc";
  g.creator_peer_id = {1, 2, 3};
  g.created_at = 100;
  g.topic_ids = {"qlbm3/group/" + g.id};
  g.tags = {"a", "", "b"};
  g.member_count = 1;
  g.creator_name = "ana";
  return g;
}

template <class T>
T ok(StoreResult<T> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return r ? std::move(*r) : T{};
}
inline void ok(StoreResult<void> r) { EXPECT_TRUE(r) << (r ? "" : r.error().text()); }

// The process's log file, installed once; none when another suite installed logging first.
inline std::optional<fs::path> log_file() {
  static std::optional<fs::path> file = []() -> std::optional<fs::path> {
    static qb::testing::TempDir logs;
    if (!log::init_logging(logs.path())) return std::nullopt;
    return logs / "quillbeam.log";
  }();
  return file;
}

inline std::string log_text() {
  if (!log_file() || !log::installed()) return {};
  log::installed()->flush();
  std::ifstream in(*log_file());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts the occurrences of `needle` in the log written since `mark` (a log_text() size).
inline int log_count_since(std::size_t mark, std::string_view needle) {
  auto text = log_text();
  if (mark > text.size()) return 0;
  int n = 0;
  for (auto pos = text.find(needle, mark); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

}  // namespace qb::core::fixture
