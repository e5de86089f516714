// Content-filter tables: the blocklist and the log of blocked items.
#include "core/src/storage/rows.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core {

namespace {

// A failed query and a missing row both give 0, so callers cannot tell a read error from an empty
// table. Use it only for figures where that does not matter.
std::int64_t count_or_zero(Connection& c, const char* sql, auto... params) {
  auto n = c.query_one(
      sql, [](const Row& r) { return r.i64(0); }, params...);
  return n && *n ? **n : 0;
}

}  // namespace

// Writes the whole list in one transaction with a single prepared statement. Hashes already stored
// but absent from the list stay. The result counts entries handled, not new rows, so an entry
// given twice adds 2.
StoreResult<std::uint64_t> SqliteStore::import_blocklist(std::span<const BlocklistEntry> entries) const {
  const auto now = now_unix();
  return transaction([&](Connection& c) -> StoreResult<std::uint64_t> {
    auto st = c.prepare(
        "INSERT OR REPLACE INTO blocked_hashes (hash, hash_type, category, source, added_at) "
        "VALUES (?1, ?2, ?3, 'remote_blocklist', ?4)");
    if (!st) return std::unexpected(st.error());
    std::uint64_t written = 0;
    for (const auto& e : entries) {
      // The first entry that fails ends the import with its error, and no count is returned.
      if (auto b = st->bind_all(e.hash, e.type, e.category, now); !b) return std::unexpected(b.error());
      auto r = st->step();
      if (!r) return std::unexpected(r.error());
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so this
      // must come before the next bind_all.
      st->reset();
      ++written;
    }
    return written;
  });
}

// Oldest first. Entries of one import share one added_at, so their order among themselves is not
// fixed.
StoreResult<std::vector<BlocklistEntry>> SqliteStore::list_blocked_hashes() const {
  return read([&](Connection& c) {
    return c.query("SELECT hash, hash_type, category FROM blocked_hashes ORDER BY added_at",
                   [](const Row& r) -> StoreResult<BlocklistEntry> {
                     auto hash = r.text(0);
                     if (!hash) return std::unexpected(hash.error());
                     auto type = r.text(1);
                     if (!type) return std::unexpected(type.error());
                     auto category = r.text(2);
                     if (!category) return std::unexpected(category.error());
                     return BlocklistEntry{std::move(*hash), std::move(*type), std::move(*category)};
                   });
  });
}

// Matches only entries of type sha256; hashes of other types are stored and listed but never make
// this true. A failed read comes back as an error, not as "not blocked".
StoreResult<bool> SqliteStore::is_hash_blocked(std::string_view hash) const {
  return read([&](Connection& c) -> StoreResult<bool> {
    auto row = c.query_one(
        "SELECT 1 FROM blocked_hashes WHERE hash = ?1 AND hash_type = 'sha256' LIMIT 1",
        [](const Row&) -> StoreResult<int> { return 1; }, hash);
    if (!row) return std::unexpected(row.error());
    return row->has_value();
  });
}

// The type must match the stored text. A failed read shows as 0.
std::int64_t SqliteStore::count_blocked_hashes(std::string_view hash_type) const {
  return read([&](Connection& c) {
    return count_or_zero(c, "SELECT COUNT(*) FROM blocked_hashes WHERE hash_type = ?1", hash_type);
  });
}

// A plain insert, so a later block of the same cid does not replace the earlier entry.
StoreResult<void> SqliteStore::log_blocked_event(std::string_view cid, std::string_view hash_matched,
                                                 std::string_view hash_type, std::string_view category,
                                                 std::string_view source_context) const {
  const auto now = now_unix();
  return write([&](Connection& c) -> StoreResult<void> {
    auto r = c.execute(
        "INSERT INTO blocked_events (cid, hash_matched, hash_type, category, source_context, blocked_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        cid, hash_matched, hash_type, category, source_context, now);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

std::int64_t SqliteStore::count_blocked_events() const {
  return read([&](Connection& c) { return count_or_zero(c, "SELECT COUNT(*) FROM blocked_events"); });
}

}  // namespace qb::core
