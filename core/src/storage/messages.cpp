// Messages, group statistics and the full-history sync mark.
#include <fmt/format.h>

#include <algorithm>

#include "core/src/storage/rows.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core {

namespace rows {

// The page texts are built once; each call still prepares its own statement from them.
// Messages of one second come in the order this node stored them; the id only orders rows
// that share a number, which no write of ours makes.
const std::string& recent_messages_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM messages WHERE group_id = ?1 "
      "ORDER BY timestamp DESC, stored_seq DESC, id DESC LIMIT ?2",
      kMessageColumns);
  return sql;
}

// The position is the given message's place (timestamp, stored number, id); a row value
// lets the engine seek the index to it instead of scanning the group's newer rows. A
// message that is not stored (or the empty id) stands before every message of its second.
const std::string& messages_before_sql() {
  static const std::string sql = fmt::format(
      "SELECT {} FROM messages WHERE group_id = ?1 AND (timestamp, stored_seq, id) < (?2, "
      "COALESCE((SELECT stored_seq FROM messages WHERE group_id = ?1 AND id = ?3), -1), ?3) "
      "ORDER BY timestamp DESC, stored_seq DESC, id DESC LIMIT ?4",
      kMessageColumns);
  return sql;
}

}  // namespace rows

namespace {

// A new row takes the next stored number in the insert itself. Left to the schema's
// trigger, the row went in numbered 0 and was then updated: its two order indexes moved
// twice, and each write dirtied one more page of the log. An update keeps its number.
std::string message_row_sql(std::string_view verb, std::string_view tail) {
  return fmt::format(
      "{} INTO messages ({}, stored_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, ?15, ?16, ?17, ?18, ?19, (SELECT COALESCE(MAX(stored_seq), 0) + 1 FROM messages)){}",
      verb, rows::kMessageColumns, tail);
}

// Every column but the key; an update of a stored message keeps its stored number, so it
// keeps its place among the messages of its second.
std::string updated_columns() {
  std::string updates;
  for (std::string_view col :
       {"sender_peer_id", "sender_name", "timestamp", "text", "reply_to_id", "media_cid", "media_type",
        "media_filename", "media_size", "media_width", "media_height", "thumb_cid", "thumb_data",
        "hls_manifest", "hls_init_cid", "hls_segment_cids", "reshare_of_msg_id"}) {
    updates += fmt::format("{}{} = excluded.{}", updates.empty() ? "" : ", ", col, col);
  }
  return updates;
}

// The node's own write replaces a stored message as a whole.
const std::string& replace_message_sql() {
  static const std::string sql = message_row_sql(
      "INSERT", fmt::format(" ON CONFLICT(group_id, id) DO UPDATE SET {}", updated_columns()));
  return sql;
}

// One statement decides and writes, so the sender check cannot be raced by a write of the
// other store handle.
const std::string& network_message_sql() {
  static const std::string sql =
      message_row_sql("INSERT", fmt::format(" ON CONFLICT(group_id, id) DO UPDATE SET {} WHERE "
                                            "messages.sender_peer_id = excluded.sender_peer_id",
                                            updated_columns()));
  return sql;
}

// Runs `st` once for `m`, its 19 columns bound as ?1 to ?19; returns the rows it changed.
// The values are bound without copies: `m` and the joined segment list outlive the step,
// and the statement is reset before this returns.
StoreResult<std::int64_t> run_message_row(Statement& st, const ChatMessage& m) {
  st.reset();
  const std::string segments = rows::join_commas(m.hls_segment_cids);
  auto b = st.bind_all_unowned(m.id, m.group_id, m.sender_peer_id, m.sender_name, m.timestamp, m.text,
                               m.reply_to_id, m.media_cid, m.media_type, m.media_filename, m.media_size,
                               m.media_width, m.media_height, m.thumb_cid, m.thumb_data, m.hls_manifest,
                               m.hls_init_cid, segments, m.reshare_of_msg_id);
  if (!b) {
    st.reset();
    return std::unexpected(b.error());
  }
  auto done = st.step();
  while (done && *done) done = st.step();
  st.reset();
  if (!done) return std::unexpected(done.error());
  return st.changes();
}

// Returns the rows the statement changed.
StoreResult<std::int64_t> write_message_row(Connection& c, const std::string& sql, const ChatMessage& m) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  return run_message_row(*st, m);
}

// BEGIN and COMMIT run as kept statements: compiling them again for each message took
// about a tenth of a message's write.
StoreResult<void> run_kept(Connection& c, std::string_view sql) {
  if (auto r = c.execute(sql); !r) return std::unexpected(r.error());
  return {};
}

// Runs `fn` inside one write transaction, so that a message row and the statistics it
// changes reach the file together: a crash between two commits would leave the rolling
// figures off for good. The write lock is taken first, so the old size read inside cannot
// go stale. What `fn` wrote before it failed is committed all the same: a failed statistics
// update keeps its message, as the operations promise.
template <class T, class F>
StoreResult<T> with_stats_together(Connection& c, F&& fn) {
  if (auto b = run_kept(c, "BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
  StoreResult<T> result = fn(c);
  if (auto e = run_kept(c, "COMMIT"); !e) {
    (void)c.exec("ROLLBACK");
    if (result) return std::unexpected(e.error());
  }
  return result;
}

StoreResult<std::optional<std::int64_t>> stored_size(Connection& c, std::string_view group_id,
                                                     std::string_view id) {
  return c.query_one(
      "SELECT media_size FROM messages WHERE id = ?1 AND group_id = ?2",
      [](const Row& r) { return r.i64(0); }, id, group_id);
}

// Adds the deltas to the group's statistics; an existing row is clamped at 0.
StoreResult<void> add_stats(Connection& c, std::string_view group_id, std::int64_t count_delta,
                            std::int64_t size_delta) {
  auto r = c.execute(
      "INSERT INTO group_stats (group_id, message_count, total_size) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(group_id) DO UPDATE SET "
      "message_count = MAX(0, message_count + excluded.message_count), "
      "total_size = MAX(0, total_size + excluded.total_size)",
      group_id, count_delta, size_delta);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

StoreResult<void> SqliteStore::upsert_message(const ChatMessage& m) const {
  auto body = [&](Connection& c) -> StoreResult<void> {
    auto old = stored_size(c, m.group_id, m.id);
    if (!old) return std::unexpected(old.error());
    if (auto w = write_message_row(c, replace_message_sql(), m); !w) return std::unexpected(w.error());
    return add_stats(c, m.group_id, old->has_value() ? 0 : 1, m.media_size - old->value_or(0));
  };
  return write([&](Connection& c) { return with_stats_together<void>(c, body); });
}

StoreResult<NetworkWrite> SqliteStore::upsert_network_message(const ChatMessage& m) const {
  if (m.id.empty() || m.group_id.empty()) return store_fail("message id and group id must not be empty");
  auto body = [&](Connection& c) -> StoreResult<NetworkWrite> {
    // A copy equal to the stored message is a replacement that changes nothing, so nothing
    // is written: history pages bring mostly such copies, and each write dirties pages that
    // a loaded disk can take long to give back. A stored row that does not read back cleanly
    // is written over as before.
    static const std::string sql =
        fmt::format("SELECT {} FROM messages WHERE id = ?1 AND group_id = ?2", rows::kMessageColumns);
    auto stored = c.query_one(sql, rows::read_message, m.id, m.group_id);
    if (stored && *stored && **stored == m) return NetworkWrite::kReplaced;
    // The size the statistics move by comes from the row just read, when it read back.
    auto old = stored ? StoreResult<std::optional<std::int64_t>>(
                            *stored ? std::optional<std::int64_t>((*stored)->media_size) : std::nullopt)
                      : stored_size(c, m.group_id, m.id);
    if (!old) return std::unexpected(old.error());
    auto written = write_message_row(c, network_message_sql(), m);
    if (!written) return std::unexpected(written.error());
    if (*written == 0) return NetworkWrite::kRefused;
    if (auto s = add_stats(c, m.group_id, old->has_value() ? 0 : 1, m.media_size - old->value_or(0)); !s) {
      return std::unexpected(s.error());
    }
    return old->has_value() ? NetworkWrite::kReplaced : NetworkWrite::kAdded;
  };
  return write([&](Connection& c) { return with_stats_together<NetworkWrite>(c, body); });
}

StoreResult<std::vector<bool>> SqliteStore::insert_absent_messages(
    std::span<const ChatMessage> messages) const {
  std::vector<bool> written(messages.size(), false);
  if (messages.empty()) return written;
  return write([&](Connection& c) -> StoreResult<std::vector<bool>> {
    // Prepared once for the whole batch: compiling the row's insert costs more than
    // running it. A stored row makes the insert change nothing, which is how it is told.
    static const std::string insert_sql = message_row_sql("INSERT", " ON CONFLICT(group_id, id) DO NOTHING");
    auto insert = c.prepare(insert_sql);
    if (!insert) return std::unexpected(insert.error());
    if (auto b = run_kept(c, "BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    // The statistics move once per group, after its rows, inside the same transaction.
    std::vector<std::pair<std::string_view, std::pair<std::int64_t, std::int64_t>>> deltas;
    const auto fail = [&](StoreError e) -> StoreResult<std::vector<bool>> {
      if (!sqlite3_get_autocommit(c.raw())) (void)c.exec("ROLLBACK");
      return std::unexpected(std::move(e));
    };
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const ChatMessage& m = messages[i];
      if (m.id.empty() || m.group_id.empty()) continue;
      auto changed = run_message_row(*insert, m);
      if (!changed) {
        // The engine may have ended the transaction with the failed statement: the rows
        // before it are gone, so none of them counts as written.
        if (sqlite3_get_autocommit(c.raw())) return fail(changed.error());
        continue;
      }
      if (*changed == 0) continue;
      written[i] = true;
      auto it =
          std::find_if(deltas.begin(), deltas.end(), [&](const auto& d) { return d.first == m.group_id; });
      if (it == deltas.end()) it = deltas.insert(deltas.end(), {m.group_id, {0, 0}});
      it->second.first += 1;
      it->second.second += m.media_size;
    }
    for (const auto& [group_id, delta] : deltas)
      if (auto s = add_stats(c, group_id, delta.first, delta.second); !s) return fail(s.error());
    if (auto e = run_kept(c, "COMMIT"); !e) return fail(e.error());
    return written;
  });
}

StoreResult<void> SqliteStore::delete_message(std::string_view group_id, std::string_view message_id) const {
  auto body = [&](Connection& c) -> StoreResult<void> {
    auto old = stored_size(c, group_id, message_id);
    if (!old) return std::unexpected(old.error());
    auto removed = c.execute("DELETE FROM messages WHERE id = ?1 AND group_id = ?2", message_id, group_id);
    if (!removed) return std::unexpected(removed.error());
    if (*removed == 0) return {};
    auto r = c.execute(
        "UPDATE group_stats SET message_count = MAX(0, message_count - 1), total_size = MAX(0, total_size - "
        "?1) "
        "WHERE group_id = ?2",
        old->value_or(0), group_id);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  return write([&](Connection& c) { return with_stats_together<void>(c, body); });
}

StoreResult<std::vector<ChatMessage>> SqliteStore::get_recent_messages(std::string_view group_id,
                                                                       std::int64_t limit) const {
  return read([&](Connection& c) {
    return rows::query_page_oldest_first(c, rows::recent_messages_sql(), limit, group_id, limit);
  });
}

StoreResult<std::vector<ChatMessage>> SqliteStore::get_messages_before(std::string_view group_id,
                                                                       std::int64_t before_timestamp,
                                                                       std::string_view before_id,
                                                                       std::int64_t limit) const {
  return read([&](Connection& c) {
    return rows::query_page_oldest_first(c, rows::messages_before_sql(), limit, group_id, before_timestamp,
                                         before_id, limit);
  });
}

StoreResult<std::vector<ChatMessage>> SqliteStore::get_messages_from(std::string_view group_id,
                                                                     std::int64_t from_ts,
                                                                     std::int64_t limit) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM messages WHERE group_id = ?1 AND timestamp >= ?2 "
      "ORDER BY timestamp ASC, stored_seq ASC, id ASC LIMIT ?3",
      rows::kMessageColumns);
  return read([&](Connection& c) { return rows::query_messages(c, sql, limit, group_id, from_ts, limit); });
}

StoreResult<std::vector<ChatMessage>> SqliteStore::list_group_media_messages(
    std::string_view group_id) const {
  static const std::string sql = fmt::format(
      "SELECT {} FROM messages WHERE group_id = ?1 AND media_cid != '' "
      "ORDER BY timestamp ASC, stored_seq ASC, id ASC",
      rows::kMessageColumns);
  return read([&](Connection& c) { return rows::query_messages(c, sql, 0, group_id); });
}

StoreResult<std::optional<ChatMessage>> SqliteStore::get_message_by_media_cid(
    std::string_view media_cid) const {
  return read([&](Connection& c) {
    return c.query_one(
        fmt::format("SELECT {} FROM messages WHERE media_cid = ?1 LIMIT 1", rows::kMessageColumns),
        rows::read_message, media_cid);
  });
}

StoreResult<std::optional<std::string>> SqliteStore::get_first_message_with_media(
    std::string_view group_id, std::string_view media_cid) const {
  if (media_cid.empty()) return std::optional<std::string>();
  return read([&](Connection& c) {
    return c.query_one(
        "SELECT id FROM messages WHERE group_id = ?1 AND media_cid = ?2 "
        "ORDER BY timestamp ASC, stored_seq ASC, id ASC LIMIT 1",
        [](const Row& r) { return r.text(0); }, group_id, media_cid);
  });
}

StoreResult<std::optional<ChatMessage>> SqliteStore::get_message(std::string_view group_id,
                                                                 std::string_view message_id) const {
  return read([&](Connection& c) {
    return c.query_one(
        fmt::format("SELECT {} FROM messages WHERE id = ?1 AND group_id = ?2", rows::kMessageColumns),
        rows::read_message, message_id, group_id);
  });
}

StoreResult<std::optional<std::string>> SqliteStore::get_message_text(std::string_view group_id,
                                                                      std::string_view message_id) const {
  return read([&](Connection& c) {
    return c.query_one(
        "SELECT text FROM messages WHERE id = ?1 AND group_id = ?2", [](const Row& r) { return r.text(0); },
        message_id, group_id);
  });
}

StoreResult<std::optional<Bytes>> SqliteStore::get_message_sender(std::string_view group_id,
                                                                  std::string_view message_id) const {
  return read([&](Connection& c) {
    return c.query_one(
        "SELECT sender_peer_id FROM messages WHERE id = ?1 AND group_id = ?2",
        [](const Row& r) { return r.blob(0); }, message_id, group_id);
  });
}

StoreResult<std::optional<std::string>> SqliteStore::get_latest_sender_name(ByteSpan peer_id) const {
  return read([&](Connection& c) {
    return c.query_one(
        "SELECT sender_name FROM messages WHERE sender_peer_id = ?1 ORDER BY timestamp DESC LIMIT 1",
        [](const Row& r) { return r.text(0); }, peer_id);
  });
}

StoreResult<std::int64_t> SqliteStore::count_group_messages(std::string_view group_id) const {
  return read([&](Connection& c) -> StoreResult<std::int64_t> {
    auto n = c.query_one(
        "SELECT COUNT(*) FROM messages WHERE group_id = ?1", [](const Row& r) { return r.i64(0); }, group_id);
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
  });
}

std::int64_t SqliteStore::count_messages() const {
  return read([&](Connection& c) {
    auto n = c.query_one("SELECT COUNT(*) FROM messages", [](const Row& r) { return r.i64(0); });
    return n && *n ? **n : 0;
  });
}

StoreResult<GroupStats> SqliteStore::get_group_stats(std::string_view group_id) const {
  return read([&](Connection& c) -> StoreResult<GroupStats> {
    auto row = c.query_one(
        "SELECT message_count, total_size FROM group_stats WHERE group_id = ?1",
        [](const Row& r) -> StoreResult<GroupStats> {
          auto n = r.i64(0);
          if (!n) return std::unexpected(n.error());
          auto size = r.i64(1);
          if (!size) return std::unexpected(size.error());
          return GroupStats{std::max<std::int64_t>(0, *n), std::max<std::int64_t>(0, *size)};
        },
        group_id);
    if (!row) return std::unexpected(row.error());
    return row->value_or(GroupStats{});
  });
}

StoreResult<std::uint64_t> SqliteStore::rebuild_group_stats() const {
  return write([&](Connection& c) -> StoreResult<std::uint64_t> {
    if (auto d = c.execute("DELETE FROM group_stats"); !d) return std::unexpected(d.error());
    auto n = c.execute(
        "INSERT INTO group_stats (group_id, message_count, total_size) "
        "SELECT group_id, COUNT(*), COALESCE(SUM(media_size), 0) FROM messages GROUP BY group_id");
    if (!n) return std::unexpected(n.error());
    return rows::count_of(*n);
  });
}

StoreResult<bool> SqliteStore::needs_full_history_sync(std::string_view group_id) const {
  return read([&](Connection& c) -> StoreResult<bool> {
    auto v = c.query_one(
        "SELECT full_history_synced FROM group_sync_state WHERE group_id = ?1",
        [](const Row& r) { return r.i64(0); }, group_id);
    if (!v) return std::unexpected(v.error());
    return !v->has_value() || **v == 0;
  });
}

StoreResult<void> SqliteStore::mark_full_history_synced(std::string_view group_id) const {
  return write([&](Connection& c) -> StoreResult<void> {
    auto r = c.execute(
        "INSERT INTO group_sync_state (group_id, full_history_synced) VALUES (?1, 1) "
        "ON CONFLICT(group_id) DO UPDATE SET full_history_synced = 1",
        group_id);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

StoreResult<std::optional<std::int64_t>> SqliteStore::whole_history_mark(std::string_view group_id) const {
  return read([&](Connection& c) {
    return c.query_one(
        "SELECT whole_until FROM group_sync_state WHERE group_id = ?1 AND whole_until IS NOT NULL",
        [](const Row& r) { return r.i64(0); }, group_id);
  });
}

StoreResult<bool> SqliteStore::extend_whole_history_mark(std::string_view group_id, std::int64_t from_ts,
                                                         std::int64_t to_ts) const {
  return write([&](Connection& c) -> StoreResult<bool> {
    // From the history's start the exchange covers whatever the mark covered.
    auto moved = from_ts <= 0 ? c.execute(
                                    "INSERT INTO group_sync_state (group_id, whole_until) VALUES (?1, ?2) "
                                    "ON CONFLICT(group_id) DO UPDATE SET whole_until = excluded.whole_until "
                                    "WHERE whole_until IS NULL OR whole_until < excluded.whole_until",
                                    group_id, to_ts)
                              : c.execute(
                                    "UPDATE group_sync_state SET whole_until = ?3 "
                                    "WHERE group_id = ?1 AND whole_until >= ?2 AND whole_until < ?3",
                                    group_id, from_ts, to_ts);
    if (!moved) return std::unexpected(moved.error());
    return *moved > 0;
  });
}

}  // namespace qb::core
