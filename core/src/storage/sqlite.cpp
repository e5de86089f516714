/*
 * Turns SQL text into reusable compiled statements and moves values in and out of them with type
 * checks. Connection::prepare hands out a Statement whose flag points into the connection's own
 * map; stepping it makes a Row readable, and the destructor rewinds it and clears the flag so that
 * the same text can be used again. A Statement must therefore be gone before its Connection is.
 * Engine failures become a StoreError right after the failing call, while the engine still holds
 * its message.
 */
#include "core/src/storage/sqlite.h"

#include <fmt/format.h>

namespace qb::core {

// Context "a", "b" with message "m" gives "a: b: m".
std::string StoreError::text() const {
  std::string s;
  for (const auto& c : context) s += c + ": ";
  return s + message;
}

namespace {
const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}
StoreError engine_error(sqlite3* db) { return StoreError(sqlite3_errmsg(db)); }
}  // namespace

// Reading an integer id column as text gives "Invalid column type Integer at index: 0, name: id".
// The engine may return no name when memory runs out, hence the "?".
StoreError Row::type_error(int i) const {
  const char* name = sqlite3_column_name(s_, i);
  return StoreError(fmt::format("Invalid column type {} at index: {}, name: {}",
                                type_name(sqlite3_column_type(s_, i)), i, name ? name : "?"));
}

// One look-up of the column's value serves its type, its bytes and their length.
bool Row::read(int i, std::string_view& out) const {
  sqlite3_value* v = sqlite3_column_value(s_, i);
  // The type is checked before the text is fetched, because sqlite3_value_text would convert a
  // number to text instead of refusing it.
  if (sqlite3_value_type(v) != SQLITE_TEXT) return false;
  auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  out = p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
  return true;
}

bool Row::read(int i, std::string& out) const {
  std::string_view v;
  if (!read(i, v)) return false;
  out.assign(v);
  return true;
}

bool Row::read(int i, Bytes& out) const {
  sqlite3_value* v = sqlite3_column_value(s_, i);
  if (sqlite3_value_type(v) != SQLITE_BLOB) return false;
  auto p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
  // SQLite returns a null pointer for a zero-length blob, which still counts as a successful read.
  if (p) {
    out.assign(p, p + sqlite3_value_bytes(v));
  } else {
    out.clear();
  }
  return true;
}

bool Row::read(int i, std::int64_t& out) const {
  sqlite3_value* v = sqlite3_column_value(s_, i);
  if (sqlite3_value_type(v) != SQLITE_INTEGER) return false;
  out = sqlite3_value_int64(v);
  return true;
}

StoreResult<std::string> Row::text(int i) const {
  std::string out;
  if (!read(i, out)) return std::unexpected(type_error(i));
  return out;
}

StoreResult<Bytes> Row::blob(int i) const {
  Bytes out;
  if (!read(i, out)) return std::unexpected(type_error(i));
  return out;
}

StoreResult<std::int64_t> Row::i64(int i) const {
  std::int64_t out = 0;
  if (!read(i, out)) return std::unexpected(type_error(i));
  return out;
}

StoreResult<double> Row::real(int i) const {
  sqlite3_value* v = sqlite3_column_value(s_, i);
  const int t = sqlite3_value_type(v);
  // Integers beyond 2^53 may be rounded by this conversion.
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_value_int64(v));
  if (t != SQLITE_FLOAT) return std::unexpected(type_error(i));
  return sqlite3_value_double(v);
}

Statement::~Statement() {
  // A moved-from Statement has a null pointer and owns nothing.
  if (!s_) return;
  if (!in_use_) {
    sqlite3_finalize(s_);
    return;
  }
  // The reset ends the statement's read and its locks but keeps the bindings. Clearing them frees
  // copied values and drops pointers to unowned ones, which may be about to die.
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  *in_use_ = false;
}

#define QB_BIND(call)                                             \
  do {                                                            \
    if ((call) != SQLITE_OK) return std::unexpected(engine_error(db_)); \
    return {};                                                    \
  } while (0)

StoreResult<void> Statement::bind(int idx, std::int64_t v) { QB_BIND(sqlite3_bind_int64(s_, idx, v)); }
StoreResult<void> Statement::bind(int idx, double v) { QB_BIND(sqlite3_bind_double(s_, idx, v)); }
StoreResult<void> Statement::bind(int idx, std::string_view v) {
  QB_BIND(sqlite3_bind_text64(s_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
StoreResult<void> Statement::bind(int idx, ByteSpan v) {
  // A zero-length blob must still be a BLOB, never NULL.
  static const std::uint8_t empty = 0;
  QB_BIND(sqlite3_bind_blob64(s_, idx, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT));
}
StoreResult<void> Statement::bind_unowned(int idx, std::string_view v) {
  QB_BIND(sqlite3_bind_text64(s_, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
}
StoreResult<void> Statement::bind_unowned(int idx, ByteSpan v) {
  // Static because SQLite keeps this address after the call returns.
  static const std::uint8_t empty = 0;
  QB_BIND(sqlite3_bind_blob64(s_, idx, v.empty() ? &empty : v.data(), v.size(), SQLITE_STATIC));
}
#undef QB_BIND

StoreResult<bool> Statement::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(engine_error(db_));
}

StoreResult<Connection> Connection::open(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied before the close frees the handle. The handle is null only when it
    // could not be allocated, and closing null does nothing.
    StoreError e(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  // Debian builds SQLite with a larger parameter limit; keep the engine's stock bound so
  // that statements with long parameter lists fail at the same size everywhere.
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 32766);
  return Connection(db);
}

struct Connection::Prepared {
  sqlite3_stmt* statement = nullptr;
  bool in_use = false;
};

namespace {
// Nothing is evicted: once the map is full, new texts are compiled for one use and finalised
// afterwards.
constexpr std::size_t kMaxPrepared = 256;
}  // namespace

Connection::Connection(sqlite3* db)
    : db_(db), prepared_(std::make_unique<std::unordered_map<std::string, Prepared>>()) {}

// The map lives on the heap, so flags held by outstanding Statements stay valid when the
// Connection moves.
Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), prepared_(std::move(o.prepared_)) {}

Connection::~Connection() {
  if (prepared_)
    for (auto& [sql, p] : *prepared_) sqlite3_finalize(p.statement);
  if (db_) sqlite3_close_v2(db_);
}

StoreResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec needs terminated text, which a view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    StoreError e(err ? err : sqlite3_errmsg(db_));
    sqlite3_free(err);
    return std::unexpected(std::move(e));
  }
  return {};
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  std::string key(sql);
  auto it = prepared_->find(key);
  if (it != prepared_->end() && !it->second.in_use) {
    it->second.in_use = true;
    return Statement(db_, it->second.statement, &it->second.in_use);
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(engine_error(db_));
  // Blank or comment-only text compiles without error to a null statement.
  if (!s) return store_fail("empty statement");
  // The first case is a nested use: the kept statement is busy with its own rows, so this one is
  // separate.
  if (it != prepared_->end() || prepared_->size() >= kMaxPrepared) return Statement(db_, s);
  // References into an unordered_map survive rehashing, so the flag's address can be handed out.
  auto& kept = (*prepared_)[std::move(key)];
  kept = Prepared{s, true};
  return Statement(db_, s, &kept.in_use);
}

// The statement is never stepped. A successful probe stays in the map; a failed one leaves nothing
// and is compiled anew next time.
bool Connection::can_prepare(std::string_view sql) { return prepare(sql).has_value(); }

StoreError Connection::last_error() const { return engine_error(db_); }

}  // namespace qb::core
