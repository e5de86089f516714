// Reports, likes and tombstones, and the per-message moderation summary.
#include <fmt/format.h>

#include "base/src/proto.h"
#include "core/src/storage/rows.h"
#include "core/src/storage/sqlite_store.h"

namespace qb::core {

namespace {

// TEXT that is valid UTF-8; anything else fails the row.
StoreResult<std::string> utf8_text(const Row& r, int i) {
  auto t = r.text(i);
  if (!t) return t;
  // SQLite keeps TEXT bytes as they were given, so a column of the right type can still hold
  // malformed UTF-8; the encoding is therefore checked apart from the type.
  if (!proto::is_utf8(as_bytes(*t))) return store_fail(fmt::format("Invalid UTF-8 text at index: {}", i));
  return t;
}

// A signature that cannot be read as a blob becomes empty bytes instead of failing the row, so
// callers cannot tell it from one stored empty.
Bytes lenient_signature(const Row& r, int i) { return rows::opt_blob(r, i).value_or(Bytes{}); }

// Evaluates a column read once, then moves the value into the target or returns its error from the
// enclosing reader. That hidden return discards the half-filled record, and the do-while wrapper
// makes the macro behave as one statement.
#define QB_TRY_SET(target, expr)                 \
  do {                                           \
    auto v_ = (expr);                            \
    if (!v_) return std::unexpected(v_.error()); \
    target = std::move(*v_);                     \
  } while (0)

// Column numbers follow kReportColumns, so that list and these indices must change together. One
// bad value fails the whole report, except in the signature.
StoreResult<ContentReport> read_report(const Row& r) {
  ContentReport rep;
  QB_TRY_SET(rep.id, utf8_text(r, 0));
  QB_TRY_SET(rep.message_id, utf8_text(r, 1));
  QB_TRY_SET(rep.group_id, utf8_text(r, 2));
  std::string peer;
  QB_TRY_SET(peer, utf8_text(r, 3));
  rep.reporter_peer_id = to_bytes(peer);
  QB_TRY_SET(rep.reporter_score, r.real(4));
  QB_TRY_SET(rep.reason, utf8_text(r, 5));
  QB_TRY_SET(rep.timestamp, r.i64(6));
  rep.signature = lenient_signature(r, 7);
  return rep;
}

// Column numbers follow kLikeColumns. A like has no reason, so its timestamp and signature sit at
// 5 and 6, not at 6 and 7 as in a report.
StoreResult<ContentLike> read_like(const Row& r) {
  ContentLike like;
  QB_TRY_SET(like.id, utf8_text(r, 0));
  QB_TRY_SET(like.message_id, utf8_text(r, 1));
  QB_TRY_SET(like.group_id, utf8_text(r, 2));
  std::string peer;
  QB_TRY_SET(peer, utf8_text(r, 3));
  like.voter_peer_id = to_bytes(peer);
  QB_TRY_SET(like.voter_score, r.real(4));
  QB_TRY_SET(like.timestamp, r.i64(5));
  like.signature = lenient_signature(r, 6);
  return like;
}

// Matches the five-column SELECT in list_message_reports, not kReportColumns: the score is column
// 2 here but column 4 in a full report.
StoreResult<ReportSummary> read_summary(const Row& r) {
  ReportSummary s;
  QB_TRY_SET(s.id, utf8_text(r, 0));
  QB_TRY_SET(s.reporter_peer_id, utf8_text(r, 1));
  QB_TRY_SET(s.reporter_score, r.real(2));
  QB_TRY_SET(s.reason, utf8_text(r, 3));
  QB_TRY_SET(s.timestamp, r.i64(4));
  return s;
}

#undef QB_TRY_SET

// Serves both the INSERT in add_report and the SELECTs for read_report. A new column therefore
// needs a matching placeholder, bound argument and read, in the same order.
constexpr const char* kReportColumns =
    "id, message_id, group_id, reporter_peer_id, reporter_score, reason, timestamp, signature";
constexpr const char* kLikeColumns =
    "id, message_id, group_id, voter_peer_id, voter_score, timestamp, signature";

// An aggregate without GROUP BY gives a row even when nothing matches, so absence arrives as 0 and
// not as a missing row.
constexpr const char* kHasReported =
    "SELECT COUNT(*) > 0 FROM reports WHERE group_id = ?1 AND message_id = ?2 AND reporter_peer_id = ?3";
constexpr const char* kHasLiked =
    "SELECT COUNT(*) > 0 FROM likes WHERE group_id = ?1 AND message_id = ?2 AND voter_peer_id = ?3";

// Arguments bind by position as group, message, peer, which is the order of ?1 to ?3 in both
// statements but not the parameter order of add_report and add_like.
StoreResult<bool> exists(Connection& c, const char* sql, std::string_view g, std::string_view m,
                         std::string_view peer) {
  auto v = c.query_one(
      sql, [](const Row& r) { return r.i64(0); }, g, m, peer);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0) != 0;
}

// Callers wrap SUM in COALESCE because SQL gives NULL for the sum of no rows. A message without
// votes thus totals 0.0, and scores of 0.5 and 0.25 total 0.75.
StoreResult<double> sum(Connection& c, const char* sql, std::string_view g, std::string_view m) {
  auto v = c.query_one(
      sql, [](const Row& r) { return r.real(0); }, g, m);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0.0);
}

StoreResult<std::uint64_t> delete_count(Connection& c, const char* sql, auto... params) {
  auto n = c.execute(sql, params...);
  if (!n) return std::unexpected(n.error());
  return rows::count_of(*n);
}

// `n` placeholders that take the numbers after the statement's last numbered one. Plain
// "?" rather than "?N": the engine looks each numbered name up in a list, which turns a
// long id list quadratic.
std::string placeholders(std::size_t n) {
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) out += i ? ", ?" : "?";
  return out;
}

}  // namespace

// Records a report unless this reporter already has one for the message in the group. False means
// a duplicate and leaves the first report untouched: if a peer reports with score 0.4 and again
// with 0.9, the 0.4 stays. The report id plays no part in that check.
StoreResult<bool> SqliteStore::add_report(std::string_view id, std::string_view message_id,
                                          std::string_view group_id, std::string_view reporter_peer_id,
                                          double reporter_score, std::string_view reason,
                                          std::int64_t timestamp, ByteSpan signature) const {
  return write([&](Connection& c) -> StoreResult<bool> {
    auto seen = exists(c, kHasReported, group_id, message_id, reporter_peer_id);
    // A failed check must stop here; taking it for "not seen" could store a second report.
    if (!seen) return std::unexpected(seen.error());
    if (*seen) return false;
    auto r = c.execute(
        fmt::format("INSERT INTO reports ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", kReportColumns), id,
        message_id, group_id, reporter_peer_id, reporter_score, reason, timestamp, signature);
    if (!r) return std::unexpected(r.error());
    return true;
  });
}

// Follows the path of add_report on the likes table. The two checks are separate, so one peer can
// hold both a like and a report for the same message.
StoreResult<bool> SqliteStore::add_like(std::string_view id, std::string_view message_id,
                                        std::string_view group_id, std::string_view voter_peer_id,
                                        double voter_score, std::int64_t timestamp,
                                        ByteSpan signature) const {
  return write([&](Connection& c) -> StoreResult<bool> {
    auto seen = exists(c, kHasLiked, group_id, message_id, voter_peer_id);
    if (!seen) return std::unexpected(seen.error());
    if (*seen) return false;
    auto r =
        c.execute(fmt::format("INSERT INTO likes ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)", kLikeColumns), id,
                  message_id, group_id, voter_peer_id, voter_score, timestamp, signature);
    if (!r) return std::unexpected(r.error());
    return true;
  });
}

// Shares its statement with the duplicate check in add_report, so true here means that add_report
// would return false for the same three ids while the row remains.
StoreResult<bool> SqliteStore::has_reported(std::string_view group_id, std::string_view message_id,
                                            std::string_view reporter_peer_id) const {
  return read([&](Connection& c) { return exists(c, kHasReported, group_id, message_id, reporter_peer_id); });
}

StoreResult<bool> SqliteStore::has_liked(std::string_view group_id, std::string_view message_id,
                                         std::string_view voter_peer_id) const {
  return read([&](Connection& c) { return exists(c, kHasLiked, group_id, message_id, voter_peer_id); });
}

StoreResult<double> SqliteStore::sum_report_scores(std::string_view group_id,
                                                   std::string_view message_id) const {
  return read([&](Connection& c) {
    return sum(
        c, "SELECT COALESCE(SUM(reporter_score), 0.0) FROM reports WHERE group_id = ?1 AND message_id = ?2",
        group_id, message_id);
  });
}

StoreResult<double> SqliteStore::sum_like_scores(std::string_view group_id,
                                                 std::string_view message_id) const {
  return read([&](Connection& c) {
    return sum(c, "SELECT COALESCE(SUM(voter_score), 0.0) FROM likes WHERE group_id = ?1 AND message_id = ?2",
               group_id, message_id);
  });
}

// The SELECT order must match read_summary. There is no ORDER BY, so callers must not rely on the
// order of the reports.
StoreResult<std::vector<ReportSummary>> SqliteStore::list_message_reports(std::string_view group_id,
                                                                          std::string_view message_id) const {
  return read([&](Connection& c) {
    return c.query(
        "SELECT id, reporter_peer_id, reporter_score, reason, timestamp FROM reports "
        "WHERE group_id = ?1 AND message_id = ?2",
        read_summary, group_id, message_id);
  });
}

StoreResult<std::vector<ContentReport>> SqliteStore::list_group_reports(std::string_view group_id) const {
  return read([&](Connection& c) {
    return c.query(fmt::format("SELECT {} FROM reports WHERE group_id = ?1", kReportColumns), read_report,
                   group_id);
  });
}

// The lower bound is inclusive: with from = 100, a report stamped 100 is returned and one stamped
// 99 is not. Resuming from the last timestamp seen returns that report again.
StoreResult<std::vector<ContentReport>> SqliteStore::list_group_reports_since(std::string_view group_id,
                                                                              std::int64_t from) const {
  return read([&](Connection& c) {
    return c.query(
        fmt::format("SELECT {} FROM reports WHERE group_id = ?1 AND timestamp >= ?2", kReportColumns),
        read_report, group_id, from);
  });
}

StoreResult<std::vector<ContentLike>> SqliteStore::list_group_likes(std::string_view group_id) const {
  return read([&](Connection& c) {
    return c.query(fmt::format("SELECT {} FROM likes WHERE group_id = ?1", kLikeColumns), read_like,
                   group_id);
  });
}

StoreResult<std::vector<ContentLike>> SqliteStore::list_group_likes_since(std::string_view group_id,
                                                                          std::int64_t from) const {
  return read([&](Connection& c) {
    return c.query(fmt::format("SELECT {} FROM likes WHERE group_id = ?1 AND timestamp >= ?2", kLikeColumns),
                   read_like, group_id, from);
  });
}

// On a collision with a unique key the whole row is replaced, so hiding a message again overwrites
// both the earlier sum and the earlier time.
StoreResult<void> SqliteStore::put_tombstone(std::string_view message_id, std::string_view group_id,
                                             double weighted_report_sum, std::int64_t hidden_at) const {
  return write([&](Connection& c) -> StoreResult<void> {
    auto r = c.execute(
        "INSERT OR REPLACE INTO tombstones (message_id, group_id, weighted_report_sum, hidden_at) "
        "VALUES (?1, ?2, ?3, ?4)",
        message_id, group_id, weighted_report_sum, hidden_at);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

// With a cutoff of 100, a report stamped 99 goes and one stamped 100 stays. Once its report is
// gone, a peer can report the message again, because the duplicate check looks at stored rows.
StoreResult<std::uint64_t> SqliteStore::prune_reports_before(std::int64_t cutoff) const {
  return write(
      [&](Connection& c) { return delete_count(c, "DELETE FROM reports WHERE timestamp < ?1", cutoff); });
}

StoreResult<std::uint64_t> SqliteStore::prune_likes_before(std::int64_t cutoff) const {
  return write(
      [&](Connection& c) { return delete_count(c, "DELETE FROM likes WHERE timestamp < ?1", cutoff); });
}

// Drops tombstones with no report left for the same group and message; likes do not count. It
// belongs after prune_reports_before: when that call removes a message's last report, the
// tombstone goes here, while in the other order it stays until the next run.
StoreResult<std::uint64_t> SqliteStore::prune_orphan_tombstones() const {
  return write([&](Connection& c) {
    return delete_count(c,
                        "DELETE FROM tombstones WHERE NOT EXISTS (SELECT 1 FROM reports r "
                        "WHERE r.group_id = tombstones.group_id AND r.message_id = tombstones.message_id)");
  });
}

// Summarises a batch of messages with five queries, not with lookups per message. Each requested
// id gets an entry, so a message without votes is present with its default values.
StoreResult<std::unordered_map<std::string, ModerationInfo>> SqliteStore::compute_message_moderation(
    std::string_view group_id, std::span<const std::string> message_ids, std::string_view peer_id) const {
  std::unordered_map<std::string, ModerationInfo> out;
  if (message_ids.empty()) return out;
  // Repeated ids share one entry, and IN tests membership, so a repeat does not double the counts.
  for (const auto& id : message_ids) out.try_emplace(id);

  const std::size_t n = message_ids.size();
  // The ids take ?2.. after the group, or ?3.. after the group and the peer.
  const std::string list_a = placeholders(n);
  // The text is the same, but the numbering depends on the statement around it. For two ids,
  // statements without a peer use ?2 and ?3, and those with one use ?3 and ?4.
  const std::string list_b = list_a;

  using Apply = void (*)(ModerationInfo&, const Row&);
  // with_peer must agree with the SQL, since it decides whether ?2 is the peer or the first
  // message id. The steps write separate fields, so their order does not affect the result.
  struct Step {
    std::string sql;
    bool with_peer;
    Apply apply;
  };
  const Step steps[] = {
      {fmt::format("SELECT message_id, COUNT(*), COALESCE(SUM(voter_score), 0.0) "
                   "FROM likes WHERE group_id = ?1 AND message_id IN ({}) GROUP BY message_id",
                   list_a),
       false,
       [](ModerationInfo& m, const Row& r) {
         // Count and sum are assigned together or not at all, so one cannot appear without the
         // other.
         auto count = r.i64(1);
         auto total = r.real(2);
         if (count && total) m.like_count = *count, m.weighted_like_sum = *total;
       }},
      {fmt::format("SELECT message_id, COUNT(*), COALESCE(SUM(reporter_score), 0.0) "
                   "FROM reports WHERE group_id = ?1 AND message_id IN ({}) GROUP BY message_id",
                   list_a),
       false,
       [](ModerationInfo& m, const Row& r) {
         auto count = r.i64(1);
         auto total = r.real(2);
         if (count && total) m.report_count = *count, m.weighted_sum = *total;
       }},
      {fmt::format("SELECT message_id FROM tombstones WHERE group_id = ?1 AND message_id IN ({})", list_a),
       false, [](ModerationInfo& m, const Row&) { m.is_tombstoned = true; }},
      {fmt::format(
           "SELECT message_id FROM likes WHERE group_id = ?1 AND voter_peer_id = ?2 AND message_id IN ({})",
           list_b),
       true, [](ModerationInfo& m, const Row&) { m.user_liked = true; }},
      {fmt::format("SELECT message_id FROM reports WHERE group_id = ?1 AND reporter_peer_id = ?2 AND "
                   "message_id IN ({})",
                   list_b),
       true, [](ModerationInfo& m, const Row&) { m.user_reported = true; }},
  };

  return read([&](Connection& c) -> StoreResult<std::unordered_map<std::string, ModerationInfo>> {
    std::string id;  // one buffer serves every row's id
    for (const auto& step : steps) {
      auto st = c.prepare(step.sql);
      if (!st) return std::unexpected(st.error());
      // One counter runs through group, optional peer and ids, which keeps the binds in step with
      // the placeholder numbers.
      int idx = 1;
      if (auto b = st->bind(idx++, group_id); !b) return std::unexpected(b.error());
      if (step.with_peer) {
        if (auto b = st->bind(idx++, peer_id); !b) return std::unexpected(b.error());
      }
      for (const auto& id : message_ids) {
        if (auto b = st->bind(idx++, id); !b) return std::unexpected(b.error());
      }
      // A row whose id is not text names no requested id and is passed over; a stepping
      // error fails the whole summary rather than answering part of it.
      while (true) {
        auto more = st->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto row = st->row();
        if (!row.read(0, id)) continue;
        if (auto it = out.find(id); it != out.end()) step.apply(it->second, row);
      }
    }
    // The map is captured by reference and is not a local of this lambda, so a plain return would
    // copy it.
    return std::move(out);
  });
}

}  // namespace qb::core
