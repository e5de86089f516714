// Reputation records and the like/report sums that feed the score.
#include <fmt/format.h>

#include <cctype>
#include <unordered_set>

#include "core/src/storage/rows.h"
#include "core/src/storage/sqlite_store.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core {

namespace {

std::string upper(std::string s) {
  // The inner cast is needed because toupper is undefined for negative values other than EOF, and
  // char may be signed.
  for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Starts at FROM so that each caller can put its own aggregate in front. The sender is found
// through the join to messages, which leaves out reports whose message is not stored. SQLite's
// hex() gives upper case, so upper() on the argument lets callers pass either case.
constexpr const char* kSenderReports =
    " FROM reports r INNER JOIN messages m ON r.group_id = m.group_id AND r.message_id = m.id "
    "WHERE r.group_id = ?1 AND hex(m.sender_peer_id) = upper(?2)";

}  // namespace

// Starts a peer at score 0.5 with both times equal. An existing row is left as it is, so a
// repeated call neither resets the score nor refreshes last_active.
StoreResult<void> SqliteStore::ensure_reputation_row(std::string_view group_id,
                                                     std::string_view peer_id) const {
  const auto now = now_unix();
  return write([&](Connection& c) -> StoreResult<void> {
    auto r = c.execute(
        "INSERT OR IGNORE INTO reputation (group_id, peer_id, score, first_seen, last_active) "
        "VALUES (?1, ?2, ?3, ?4, ?4)",
        group_id, peer_id, 0.5, now);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

// An UPDATE that matches no row still succeeds, so the score is kept just when the row exists;
// ensure_reputation_row has to come first. The call also moves last_active to the current time.
StoreResult<void> SqliteStore::update_reputation_score(std::string_view group_id, std::string_view peer_id,
                                                       double score) const {
  const auto now = now_unix();
  return write([&](Connection& c) -> StoreResult<void> {
    auto r =
        c.execute("UPDATE reputation SET score = ?3, last_active = ?4 WHERE group_id = ?1 AND peer_id = ?2",
                  group_id, peer_id, score, now);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

// The addition happens in SQL, so no value read earlier can overwrite another increment. A missing
// row is not created here either.
StoreResult<void> SqliteStore::increment_reports_made(std::string_view group_id,
                                                      std::string_view peer_id) const {
  return write([&](Connection& c) -> StoreResult<void> {
    auto r = c.execute(
        "UPDATE reputation SET reports_made = reports_made + 1 WHERE group_id = ?1 AND peer_id = ?2",
        group_id, peer_id);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

StoreResult<std::optional<ReputationStats>> SqliteStore::get_reputation_stats(
    std::string_view group_id, std::string_view peer_id) const {
  return read([&](Connection& c) {
    return c.query_one(
        "SELECT media_sent, media_reported, reports_validated, reports_unfounded, first_seen, last_active "
        "FROM reputation WHERE group_id = ?1 AND peer_id = ?2",
        [](const Row& r) -> StoreResult<ReputationStats> {
          // The values fill ReputationStats by position, so the SELECT order must follow its
          // members. A peer without a row gives an empty optional, while an unreadable column
          // gives an error.
          std::int64_t v[6];
          for (int i = 0; i < 6; ++i) {
            auto x = r.i64(i);
            if (!x) return std::unexpected(x.error());
            v[i] = *x;
          }
          return ReputationStats{v[0], v[1], v[2], v[3], v[4], v[5]};
        },
        group_id, peer_id);
  });
}

StoreResult<std::vector<std::string>> SqliteStore::list_reputation_peers(std::string_view group_id) const {
  return read([&](Connection& c) {
    return c.query(
        "SELECT DISTINCT peer_id FROM reputation WHERE group_id = ?1", [](const Row& r) { return r.text(0); },
        group_id);
  });
}

// Averages the peer's reputation rows with equal weight and stores the result. Scores of 0.4 and
// 0.8 store 0.6 with a count of 2; a peer with no rows still gets a record, with 0.05 and 0. It is
// a snapshot, so get_global_reputation does not see later score changes until this runs again.
StoreResult<double> SqliteStore::recompute_global_reputation(std::string_view peer_id) const {
  const auto now = now_unix();
  return write([&](Connection& c) -> StoreResult<double> {
    struct Avg {
      double score;
      std::int64_t count;
    };
    auto avg = c.query_one(
        "SELECT COALESCE(AVG(score), 0.05), COUNT(*) FROM reputation WHERE peer_id = ?1",
        [](const Row& r) -> StoreResult<Avg> {
          auto s = r.real(0);
          if (!s) return std::unexpected(s.error());
          auto n = r.i64(1);
          if (!n) return std::unexpected(n.error());
          return Avg{*s, *n};
        },
        peer_id);
    if (!avg) return std::unexpected(avg.error());
    // The aggregate gives a row even for an unknown peer; this fallback repeats its defaults so
    // that both paths agree.
    const Avg a = avg->value_or(Avg{0.05, 0});
    auto w = c.execute(
        "INSERT OR REPLACE INTO global_reputation (peer_id, global_score, groups_active, last_updated) "
        "VALUES (?1, ?2, ?3, ?4)",
        peer_id, a.score, a.count, now);
    if (!w) return std::unexpected(w.error());
    return a.score;
  });
}

StoreResult<std::optional<GlobalReputation>> SqliteStore::get_global_reputation(
    std::string_view peer_id) const {
  return read([&](Connection& c) {
    return c.query_one(
        "SELECT global_score, groups_active FROM global_reputation WHERE peer_id = ?1",
        [](const Row& r) -> StoreResult<GlobalReputation> {
          auto s = r.real(0);
          if (!s) return std::unexpected(s.error());
          auto n = r.i64(1);
          if (!n) return std::unexpected(n.error());
          return GlobalReputation{*s, *n};
        },
        peer_id);
  });
}

// Totals the likes on a sender's messages, leaving out voters whose own messages the sender has
// liked in this group. If A votes 0.5 and B votes 0.3 and the sender has liked a message by A, the
// result is 0.3. Liking an own message puts the sender in the excluded set too. sender_hex and
// sender_peer_id must name the same peer: the first is matched against authors, the second against
// voters.
StoreResult<double> SqliteStore::sum_likes_received(std::string_view group_id, std::string_view sender_hex,
                                                    std::string_view sender_peer_id) const {
  struct Vote {
    std::string voter;
    double score;
  };
  return read([&](Connection& c) -> StoreResult<double> {
    auto votes = rows::query_skipping(
        c,
        "SELECT l.voter_peer_id, l.voter_score FROM likes l "
        "INNER JOIN messages m ON l.group_id = m.group_id AND l.message_id = m.id "
        "WHERE l.group_id = ?1 AND hex(m.sender_peer_id) = upper(?2)",
        [](const Row& r) -> std::optional<Vote> {
          auto voter = rows::opt_text(r, 0);
          auto score = rows::opt_real(r, 1);
          // A row with an unreadable voter or score is left out, so it does not fail the total.
          if (!voter || !score) return std::nullopt;
          return Vote{std::move(*voter), *score};
        },
        group_id, sender_hex);
    if (!votes) return std::unexpected(votes.error());
    if (votes->empty()) return 0.0;
    // Senders (upper-case hex) whose messages in this group the sender has liked.
    auto liked = rows::query_skipping(
        c,
        "SELECT DISTINCT upper(hex(m.sender_peer_id)) FROM likes l "
        "INNER JOIN messages m ON l.group_id = m.group_id AND l.message_id = m.id "
        "WHERE l.group_id = ?1 AND l.voter_peer_id = ?2",
        [](const Row& r) { return rows::opt_text(r, 0); }, group_id, sender_peer_id);
    if (!liked) return std::unexpected(liked.error());
    const std::unordered_set<std::string> reciprocal(liked->begin(), liked->end());
    double total = 0.0;
    for (const auto& v : *votes) {
      // Voter ids are base58 texts; only one that reads as a peer id can be a liked sender.
      if (auto raw = base58_decode(v.voter)) {
        // The match compares text, so both sides are upper-case hex. A voter id that does not
        // decode stays in the total.
        if (p2p::PeerId::from_bytes(*raw) && reciprocal.contains(upper(hex_encode(*raw)))) continue;
      }
      total += v.score;
    }
    return total;
  });
}

// Mutual votes are not left out here, unlike in sum_likes_received.
StoreResult<double> SqliteStore::sum_reports_against_sender(std::string_view group_id,
                                                            std::string_view sender_hex) const {
  return read([&](Connection& c) -> StoreResult<double> {
    auto v = c.query_one(
        fmt::format("SELECT COALESCE(SUM(r.reporter_score), 0.0){}", kSenderReports),
        [](const Row& r) { return r.real(0); }, group_id, sender_hex);
    if (!v) return std::unexpected(v.error());
    return v->value_or(0.0);
  });
}

StoreResult<std::optional<std::int64_t>> SqliteStore::latest_report_against_sender(
    std::string_view group_id, std::string_view sender_hex) const {
  return read([&](Connection& c) -> StoreResult<std::optional<std::int64_t>> {
    auto v = c.query_one(
        fmt::format("SELECT MAX(r.timestamp){}", kSenderReports),
        [](const Row& r) -> StoreResult<std::optional<std::int64_t>> {
          // MAX over no rows yields a row holding NULL, so this case is caught before the integer
          // read and means no report.
          if (r.type(0) == SQLITE_NULL) return std::optional<std::int64_t>();
          auto t = r.i64(0);
          if (!t) return std::unexpected(t.error());
          return std::optional<std::int64_t>(*t);
        },
        group_id, sender_hex);
    if (!v) return std::unexpected(v.error());
    // Flattens two optionals: the outer tells whether a row came back, the inner whether it held a
    // time.
    return v->value_or(std::nullopt);
  });
}

}  // namespace qb::core
