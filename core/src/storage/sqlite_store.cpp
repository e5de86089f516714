/*
 * Builds the store, tears it down and serves its text settings. Opening goes in one direction:
 * folder, writer connection, schema and migrations, readers, checkpointer, then the import into
 * the finished store, and the first failure ends it with an error. Afterwards lookups go through
 * read() on a rotating reader, while changes go through write() or transaction(), which share the
 * writer's lock.
 */
#include "core/src/storage/sqlite_store.h"

#include <sched.h>

#include <cerrno>
#include <thread>

#include "core/src/storage/legacy_import.h"
#include "core/src/storage/schema.h"

namespace qb::core {

namespace fs = std::filesystem;

namespace {

// Backslashes and quotes inside the path are escaped, so the end of the path stays clear in an
// error message: a"b comes out as "a\"b".
std::string quoted(const fs::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// In WAL mode readers can go on reading while the writer commits. A statement that meets a lock
// waits up to 5000 ms before it fails as busy.
constexpr const char* kWriterSettings =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA busy_timeout=5000;"
    "PRAGMA foreign_keys=OFF;";
// With query_only on, SQLite refuses data changes on the connection, so a callback passed to
// read() by mistake gets an error instead of bypassing the writer's lock.
constexpr const char* kReaderSettings =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=NORMAL;"
    "PRAGMA busy_timeout=5000;"
    "PRAGMA foreign_keys=OFF;"
    "PRAGMA query_only=ON;";

// The threads this process may run on: its CPU affinity set (as `taskset` or a container
// limits it), else what the machine has.
std::optional<unsigned> system_hardware_threads() {
  // The mask size doubles from 1024 to 65536 CPUs, seven tries at most, because the kernel rejects
  // a buffer smaller than its own mask.
  for (int cpus = 1024; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    const int r = ::sched_getaffinity(0, size, set);
    const int count = r == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (r == 0) {
      if (count > 0) return static_cast<unsigned>(count);
      break;
    }
    if (errno != EINVAL) break;  // EINVAL: the kernel's mask is larger than ours
  }
  unsigned n = std::thread::hardware_concurrency();
  // The standard library reports an unknown count as 0; it becomes none here, which
  // reader_count_for turns into two readers.
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace

// 1 gives 1, 4 gives 4 and 32 gives 8. The result is never 0, which read() depends on because it
// takes a remainder by the number of readers.
std::size_t SqliteStore::reader_count_for(std::optional<unsigned> hw) {
  if (!hw || *hw == 0) return 2;
  return std::min<unsigned>(*hw, 8);
}

SqliteStore::SqliteStore(fs::path dir, std::unique_ptr<Guarded> writer,
                         std::vector<std::unique_ptr<Guarded>> readers, Clock& clock)
    : dir_(std::move(dir)), writer_(std::move(writer)), readers_(std::move(readers)), clock_(clock) {}

SqliteStore::~SqliteStore() {
  if (checkpointer_) {
    // Holding the writer's lock means no write() or transaction() callback is using the connection
    // during the detach. The lock is released before the checkpointer is destroyed.
    std::lock_guard lock(writer_->mu);
    checkpointer_->detach();
  }
  checkpointer_.reset();
}

std::int64_t SqliteStore::now_unix() const { return clock_.unix_seconds(); }

StoreResult<std::shared_ptr<SqliteStore>> SqliteStore::open(const fs::path& dir, StoreOptions options) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        StoreError(ec.message()).with_context("Failed to create storage dir " + quoted(dir)));

  const fs::path file = dir / "quillbeam.db";
  auto writer = Connection::open(file);
  if (!writer) {
    return std::unexpected(
        std::move(writer.error()).with_context("Failed to open SQLite database at " + quoted(file)));
  }
  if (auto r = writer->exec(kWriterSettings); !r) return std::unexpected(r.error());
  if (auto r = schema::create_base_schema(*writer); !r) return std::unexpected(r.error());
  // Schema work ends on the writer before the first reader opens, so no reader of this store works
  // against a half-migrated database.
  if (auto r = schema::migrate(*writer, dir); !r) return std::unexpected(r.error());

  auto hw = options.hardware_threads ? options.hardware_threads() : system_hardware_threads();
  const std::size_t n = reader_count_for(hw);
  std::vector<std::unique_ptr<Guarded>> readers;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = Connection::open(file);
    if (!r) {
      return std::unexpected(
          std::move(r.error()).with_context("Failed to open SQLite read connection at " + quoted(file)));
    }
    if (auto s = r->exec(kReaderSettings); !s) return std::unexpected(s.error());
    readers.push_back(std::make_unique<Guarded>(std::move(*r)));
  }

  // The store keeps only a reference, so a clock passed in the options must outlive it.
  Clock& clock = options.clock ? *options.clock : Clock::real();
  // The constructor is private, which rules out make_shared. From here on, an early return runs
  // the destructor, which copes with a checkpointer that was never set.
  std::shared_ptr<SqliteStore> store(
      new SqliteStore(dir, std::make_unique<Guarded>(std::move(*writer)), std::move(readers), clock));
  auto checkpointer = WalCheckpointer::start(file, store->writer_->conn);
  if (!checkpointer)
    return std::unexpected(std::move(checkpointer.error())
                               .with_context("Failed to open SQLite checkpoint connection at " + quoted(file)));
  store->checkpointer_ = std::move(*checkpointer);
  if (auto r = import_previous_store(*store, dir, options.legacy_store); !r)
    return std::unexpected(r.error());
  return store;
}

StoreResult<std::optional<std::string>> SqliteStore::get_config(std::string_view key) const {
  return read([&](Connection& c) {
    return c.query_one(
        "SELECT value FROM config WHERE key = ?1", [](const Row& r) { return r.text(0); }, key);
  });
}

StoreResult<void> SqliteStore::set_config(std::string_view key, std::string_view value) const {
  return write([&](Connection& c) -> StoreResult<void> {
    auto r = c.execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key, value);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

StoreResult<void> SqliteStore::set_configs(
    std::initializer_list<std::pair<std::string_view, std::string_view>> entries) const {
  // An error returned for one entry makes transaction() roll back the entries written before it.
  return transaction([&](Connection& c) -> StoreResult<void> {
    for (const auto& [key, value] : entries) {
      auto r = c.execute("INSERT OR REPLACE INTO config (key, value) VALUES (?1, ?2)", key, value);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
}

StoreResult<void> SqliteStore::rename_config_prefix(std::string_view old_prefix,
                                                    std::string_view new_prefix) const {
  const std::string pattern = std::string(old_prefix) + "%";
  // SQL substr counts from 1, so for an ASCII prefix the rest of the key starts one past its
  // length: "net." gives 5, and "net.port" keeps "port".
  const std::int64_t rest_from = static_cast<std::int64_t>(old_prefix.size()) + 1;
  // The two statements commit separately, copy first. If the process stops between them, the old
  // keys are still there and a repeated call finishes the move.
  return write([&](Connection& c) -> StoreResult<void> {
    auto copied = c.execute(
        "INSERT OR IGNORE INTO config (key, value) "
        "SELECT ?2 || substr(key, ?3), value FROM config WHERE key LIKE ?1",
        pattern, new_prefix, rest_from);
    if (!copied) return std::unexpected(copied.error());
    // This also drops old keys whose copy was ignored because the new name was taken.
    auto removed = c.execute("DELETE FROM config WHERE key LIKE ?1", pattern);
    if (!removed) return std::unexpected(removed.error());
    return {};
  });
}

}  // namespace qb::core
