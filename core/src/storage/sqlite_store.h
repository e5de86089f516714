// SqliteStore: the node's one SQLite database, quillbeam.db in the store folder. It owns
// one writer connection and N read-only connections, each behind its own lock; every
// operation is a synchronous call that takes exactly one of them for all its statements.
// Safe to call from any number of threads at once. Create once and share by shared_ptr.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/src/clock.h"
#include "core/src/storage/sqlite.h"

namespace qb::core {

struct StoreOptions {
  // The hardware thread count the process may use; none means it cannot be read.
  std::function<std::optional<unsigned>()> hardware_threads;
  // Source of the Unix seconds the store stamps itself.
  Clock* clock = nullptr;
};

class SqliteStore {
 public:
  inline static constexpr const char* kLogTarget = "quillbeam::storage::sqlite_store";

  // Creates `dir` if needed, opens `dir/quillbeam.db`, brings its schema up to date, runs
  // the network-generation check and the one-time import, and opens the readers.
  static StoreResult<std::shared_ptr<SqliteStore>> open(const std::filesystem::path& dir,
                                                        StoreOptions options = {});

  // Readers for a hardware thread count: the count capped at 8, or 2 when unknown.
  static std::size_t reader_count_for(std::optional<unsigned> hardware_threads);

  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  std::size_t reader_count() const { return readers_.size(); }
  const std::filesystem::path& dir() const { return dir_; }
  // Whole Unix seconds of the store's clock (0 before 1970).
  std::int64_t now_unix() const;

  // Runs `fn(Connection&)` on the next reader in strict rotation.
  template <class F>
  auto read(F&& fn) const -> std::invoke_result_t<F, Connection&> {
    auto i = next_reader_.fetch_add(1, std::memory_order_relaxed) % readers_.size();
    auto& r = *readers_[i];
    std::lock_guard lock(r.mu);
    return fn(r.conn);
  }

  // Runs `fn(Connection&)` on the writer; statements commit one by one.
  template <class F>
  auto write(F&& fn) const -> std::invoke_result_t<F, Connection&> {
    std::lock_guard lock(writer_->mu);
    return fn(writer_->conn);
  }

  // Runs `fn(Connection&)` on the writer inside BEGIN DEFERRED ... COMMIT; when `fn` or the
  // commit fails the transaction is rolled back and the error returned.
  template <class F>
  auto transaction(F&& fn) const -> std::invoke_result_t<F, Connection&> {
    std::lock_guard lock(writer_->mu);
    auto& c = writer_->conn;
    if (auto b = c.exec("BEGIN DEFERRED"); !b) return std::unexpected(b.error());
    auto result = fn(c);
    if (!result) {
      (void)c.exec("ROLLBACK");
      return result;
    }
    if (auto e = c.exec("COMMIT"); !e) {
      (void)c.exec("ROLLBACK");
      return std::unexpected(e.error());
    }
    return result;
  }

  // Settings: text values under exact text keys.
  StoreResult<std::optional<std::string>> get_config(std::string_view key) const;
  StoreResult<void> set_config(std::string_view key, std::string_view value) const;
  // Moves every key that starts with `old_prefix` (engine LIKE: ASCII case-insensitive)
  // under `new_prefix`; a value already stored under the new name wins.
  StoreResult<void> rename_config_prefix(std::string_view old_prefix, std::string_view new_prefix) const;

 private:
  struct Guarded {
    explicit Guarded(Connection c) : conn(std::move(c)) {}
    mutable std::mutex mu;
    mutable Connection conn;
  };
  SqliteStore(std::filesystem::path dir, std::unique_ptr<Guarded> writer,
              std::vector<std::unique_ptr<Guarded>> readers, Clock& clock);

  std::filesystem::path dir_;
  std::unique_ptr<Guarded> writer_;
  std::vector<std::unique_ptr<Guarded>> readers_;
  mutable std::atomic<std::uint64_t> next_reader_{0};
  Clock& clock_;
};

}  // namespace qb::core
