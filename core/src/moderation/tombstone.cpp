/*
 * Weighs the reports stored against a message and records a tombstone once they reach a threshold.
 * The message's own text selects which of two thresholds applies.
 */
#include "core/src/moderation/tombstone.h"

#include <string>

#include "core/src/storage/sqlite_store.h"

namespace qb::core::moderation {

bool text_has_contact_info(std::string_view text) {
  if (text.find("http://") != std::string_view::npos || text.find("https://") != std::string_view::npos) {
    return true;
  }
  // A byte scan is exact for UTF-8: no byte of a multi-byte character lies in '0'..'9'.
  int digits = 0;
  for (char c : text) {
    // Digits are counted over the whole text, not per run, so "12 a 34" counts four; exactly the
    // maximum still passes.
    if (c >= '0' && c <= '9' && ++digits > kMaxDigitsWithoutContactInfo) return true;
  }
  return false;
}

double tombstone_threshold(std::optional<std::string_view> message_text) {
  return text_has_contact_info(message_text.value_or(std::string_view{})) ? kContactInfoTombstoneThreshold
                                                                          : kTombstoneThreshold;
}

bool reaches_tombstone(double weighted_report_sum, std::optional<std::string_view> message_text) {
  // A sum equal to the threshold already counts as reached.
  return weighted_report_sum >= tombstone_threshold(message_text);
}

ReportSum tombstone_if_reached(const SqliteStore& store, std::string_view group_id,
                               std::string_view message_id, std::int64_t hidden_at) {
  // A failed read counts as no reports.
  const double sum = store.sum_report_scores(group_id, message_id).value_or(0.0);
  auto text = store.get_message_text(group_id, message_id);
  // `held` points into `text`, which must outlive the check. Without a readable text it stays
  // empty, and kTombstoneThreshold applies.
  std::optional<std::string_view> held;
  if (text && *text) held = **text;
  if (!reaches_tombstone(sum, held)) return {sum, false};
  (void)store.put_tombstone(message_id, group_id, sum, hidden_at);
  return {sum, true};
}

}  // namespace qb::core::moderation
