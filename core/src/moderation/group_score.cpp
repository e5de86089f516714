#include "core/src/moderation/group_score.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/src/storage/sqlite_store.h"

namespace qb::core::moderation {

namespace {

constexpr double kSecondsPerDay = 86400.0;
// A low score starts recovering once the peer's latest report is older than a week.
constexpr std::int64_t kRecoveryGraceSeconds = 604800;
constexpr double kRecoveryPerDay = 0.01;
constexpr double kRecoveryCeiling = 0.5;

// NaN maps to 0, so a poisoned input can never reach a score.
double clamp01(double x) {
  if (!(x > 0.0)) return 0.0;
  return x > 1.0 ? 1.0 : x;
}

// now − then in seconds, saturated instead of overflowing for absurd stored values.
std::int64_t seconds_since(std::int64_t now, std::int64_t then) {
  std::int64_t gap = 0;
  if (__builtin_sub_overflow(now, then, &gap))
    return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  return gap;
}

}  // namespace

double group_score_formula(double days, std::int64_t media_sent, std::int64_t media_reported, double likes,
                           double reports, std::int64_t reports_validated, std::int64_t reports_unfounded) {
  // A negative age (a clock set back) scores like a new peer; log2 would be undefined below −1.
  const double age_days = days > 0.0 ? days : 0.0;
  const double age = 0.15 * clamp01(std::log2(age_days + 1.0) / 10.0);

  double media = 0.0;
  double report_term = 0.0;
  if (media_sent > 0) {
    // Nothing reported (or a nonsensical negative count) keeps the whole media record clean;
    // otherwise both are positive and the difference cannot overflow.
    const double clean = media_reported <= 0
                             ? 1.0
                             : static_cast<double>(std::max<std::int64_t>(media_sent - media_reported, 0)) /
                                   static_cast<double>(media_sent);
    media = 0.2 * std::min(clean, 1.0);
    report_term = 0.2 * (1.0 - clamp01(reports / 5.0));
  }

  const double like_term = 0.25 * clamp01(likes / 10.0);

  double validation = 0.0;
  const double judged = static_cast<double>(reports_validated) + static_cast<double>(reports_unfounded);
  if (judged > 0.0) validation = 0.1 * static_cast<double>(reports_validated) / judged;

  double sum = age;
  sum += media;
  sum += like_term;
  sum += report_term;
  sum += validation;
  return clamp01(sum);
}

double compute_group_score(const SqliteStore& store, std::string_view group_id, std::string_view peer_id_text,
                           std::string_view peer_hex, std::int64_t now) {
  ReputationStats stats{};
  if (auto s = store.get_reputation_stats(group_id, peer_id_text); s && *s) stats = **s;
  double days = 0.0;
  if (stats.first_seen >= 1) {
    days = static_cast<double>(seconds_since(now, stats.first_seen)) / kSecondsPerDay;
    if (days < 0.0) days = 0.0;  // first seen "in the future": the clock went back
  }

  auto liked = store.list_likes_received(group_id, peer_hex, peer_id_text);
  const double likes = liked ? *liked : 0.0;
  auto reported = store.sum_reports_against_sender(group_id, peer_hex);
  const double reports = reported ? *reported : 0.0;

  double score = group_score_formula(days, stats.media_sent, stats.media_reported, likes, reports,
                                     stats.reports_validated, stats.reports_unfounded);
  if (score >= kRecoveryCeiling) return score;

  auto latest = store.latest_report_against_sender(group_id, peer_hex);
  if (!latest || !*latest) return score;
  const std::int64_t gap = seconds_since(now, **latest);
  if (gap <= kRecoveryGraceSeconds) return score;
  const double recovered =
      score + kRecoveryPerDay * static_cast<double>(gap - kRecoveryGraceSeconds) / kSecondsPerDay;
  return std::min(recovered, kRecoveryCeiling);
}

PostingTier posting_tier(double score) {
  if (!(score >= 0.15)) return {"blocked", false};  // NaN too
  if (score < 0.3) return {"limited", true};
  return {"normal", true};
}

double StoreGroupScorer::compute_group_score(const SqliteStore& store, std::string_view group_id,
                                             std::string_view peer_id_text, std::string_view peer_hex) const {
  return moderation::compute_group_score(store, group_id, peer_id_text, peer_hex, clock_->unix_seconds());
}

}  // namespace qb::core::moderation
