// A thin layer over the SQLite C API: one connection, statements prepared once per SQL text
// and kept by the connection (rewound on scope exit), parameters always bound, columns read
// with strict types.
// A Connection is not thread-safe; SqliteStore serialises each one behind its own lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/src/encoding.h"

namespace qb::core {

// The one error of every store operation: a message with optional context lines in front.
struct StoreError {
  std::string message;
  std::vector<std::string> context;  // outermost first

  StoreError() = default;
  explicit StoreError(std::string m) : message(std::move(m)) {}
  StoreError with_context(std::string line) && {
    context.insert(context.begin(), std::move(line));
    return std::move(*this);
  }
  // The context lines and the message, joined by ": ".
  std::string text() const;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

inline std::unexpected<StoreError> store_fail(std::string message) {
  return std::unexpected(StoreError(std::move(message)));
}

class Statement;

// One row of a result, read by position. Only valid while its statement is on the row.
class Row {
 public:
  explicit Row(sqlite3_stmt* s) : s_(s) {}
  StoreResult<std::string> text(int i) const;
  StoreResult<Bytes> blob(int i) const;
  StoreResult<std::int64_t> i64(int i) const;
  // A REAL column; an INTEGER value is taken as a double.
  StoreResult<double> real(int i) const;
  int type(int i) const { return sqlite3_column_type(s_, i); }

  // The value into `out` when the column holds that type (TEXT, BLOB, INTEGER): true; false,
  // with `out` untouched, when it holds another. Strings and byte lists reuse their room.
  bool read(int i, std::string& out) const;
  bool read(int i, Bytes& out) const;
  bool read(int i, std::int64_t& out) const;
  // A TEXT value as a view that lasts until the statement moves on.
  bool read(int i, std::string_view& out) const;
  // The error of column `i` holding a value of another type than the one asked for.
  StoreError type_error(int i) const;

 private:
  sqlite3_stmt* s_;
};

class Statement {
 public:
  Statement(Statement&& o) noexcept
      : db_(o.db_), s_(std::exchange(o.s_, nullptr)), in_use_(std::exchange(o.in_use_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  StoreResult<void> bind(int idx, std::int64_t v);
  StoreResult<void> bind(int idx, int v) { return bind(idx, static_cast<std::int64_t>(v)); }
  StoreResult<void> bind(int idx, std::uint32_t v) { return bind(idx, static_cast<std::int64_t>(v)); }
  StoreResult<void> bind(int idx, double v);
  StoreResult<void> bind(int idx, std::string_view v);
  StoreResult<void> bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  StoreResult<void> bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  StoreResult<void> bind(int idx, ByteSpan v);
  StoreResult<void> bind(int idx, const Bytes& v) { return bind(idx, ByteSpan(v)); }
  // Binds without a copy: the caller keeps the bytes alive and unchanged until the statement
  // is reset or handed back. Other kinds of value bind as above.
  StoreResult<void> bind_unowned(int idx, std::string_view v);
  StoreResult<void> bind_unowned(int idx, const std::string& v) {
    return bind_unowned(idx, std::string_view(v));
  }
  StoreResult<void> bind_unowned(int idx, ByteSpan v);
  StoreResult<void> bind_unowned(int idx, const Bytes& v) { return bind_unowned(idx, ByteSpan(v)); }
  template <class V>
  StoreResult<void> bind_unowned(int idx, const V& v) {
    return bind(idx, v);
  }

  // Binds ?1, ?2, ... in order; stops at the first that fails.
  template <class... A>
  StoreResult<void> bind_all(const A&... params) {
    return bind_each<false>(params...);
  }
  template <class... A>
  StoreResult<void> bind_all_unowned(const A&... params) {
    return bind_each<true>(params...);
  }

  // True when a row is ready, false when the statement is done.
  StoreResult<bool> step();
  Row row() const { return Row(s_); }
  // Rewinds the statement so that it can run again with new bindings.
  void reset() { sqlite3_reset(s_); }
  // Number of rows changed by the last completed INSERT/UPDATE/DELETE on the connection.
  std::int64_t changes() const { return sqlite3_changes64(db_); }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* s, bool* in_use = nullptr) : db_(db), s_(s), in_use_(in_use) {}
  template <bool unowned, class... A>
  StoreResult<void> bind_each(const A&... params) {
    int idx = 0;
    [[maybe_unused]] auto one = [&](const auto& v) {
      if constexpr (unowned) {
        return bind_unowned(++idx, v);
      } else {
        return bind(++idx, v);
      }
    };
    StoreResult<void> r;
    ((r ? (r = one(params), 0) : 0), ...);
    return r;
  }
  sqlite3* db_;
  sqlite3_stmt* s_;
  // Set for a statement the connection keeps: it is rewound and handed back, not finalised.
  bool* in_use_;
};

class Connection {
 public:
  // Opens read-write, create-if-missing, URI names allowed, no mutex inside the engine.
  static StoreResult<Connection> open(const std::filesystem::path& file);
  Connection(Connection&& o) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  // Runs a batch of statements; stops at the first that fails.
  StoreResult<void> exec(std::string_view sql);
  StoreResult<Statement> prepare(std::string_view sql);

  // Prepares, binds and runs a statement to completion; returns the rows it changed.
  template <class... A>
  StoreResult<std::int64_t> execute(std::string_view sql, const A&... params) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(params...); !b) return std::unexpected(b.error());
    while (true) {
      auto r = st->step();
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
    }
    return st->changes();
  }

  // Every row mapped through `fn(const Row&) -> StoreResult<T>`.
  template <class F, class... A>
  auto query(std::string_view sql, F&& fn, const A&... params)
      -> StoreResult<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Row&>::value_type;
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(params...); !b) return std::unexpected(b.error());
    std::vector<T> out;
    while (true) {
      auto r = st->step();
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
      auto v = fn(st->row());
      if (!v) return std::unexpected(v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

  // The first row mapped through `fn`, or none.
  template <class F, class... A>
  auto query_one(std::string_view sql, F&& fn, const A&... params)
      -> StoreResult<std::optional<typename std::invoke_result_t<F, const Row&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Row&>::value_type;
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(params...); !b) return std::unexpected(b.error());
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::optional<T>();
    auto v = fn(st->row());
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }

  // True when the statement can be prepared (column and table probes).
  bool can_prepare(std::string_view sql);
  StoreError last_error() const;
  sqlite3* raw() const { return db_; }

 private:
  struct Prepared;
  explicit Connection(sqlite3* db);
  sqlite3* db_;
  // Statements already compiled, by SQL text; a text in use is compiled afresh for a
  // nested use. Bounded, since some texts are built from their arguments.
  std::unique_ptr<std::unordered_map<std::string, Prepared>> prepared_;
};

}  // namespace qb::core
