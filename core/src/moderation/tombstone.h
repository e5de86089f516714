// When a reported message is hidden: the contact-details test on its text and the weighted
// report sum (threshold) at which it is tombstoned. Messages that look like spam with links
// or phone numbers are hidden after fewer reports. The tests are pure functions; the rule
// over the store runs its statements in the caller's thread. All are safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qb::core {
class SqliteStore;
}

namespace qb::core::moderation {

inline constexpr double kTombstoneThreshold = 3.0;
inline constexpr double kContactInfoTombstoneThreshold = 1.0;
// More ASCII digits than this anywhere in a text look like a phone number.
inline constexpr int kMaxDigitsWithoutContactInfo = 6;

// True when the text holds "http://" or "https://" (case-sensitive) anywhere, or more than
// six ASCII digits in all, wherever they stand; other scripts' digits do not count.
bool text_has_contact_info(std::string_view text);

// 1.0 for a message whose text has contact info, else 3.0; a message the node does not
// hold (or could not read) counts as the empty text.
double tombstone_threshold(std::optional<std::string_view> message_text);

// Whether a weighted report sum hides the message; reaching the threshold exactly does.
bool reaches_tombstone(double weighted_report_sum, std::optional<std::string_view> message_text);

// This node's sum of report weights on a message, and whether it reached the threshold.
struct ReportSum {
  double sum = 0;
  bool reached = false;
};

// The one rule every path that stores a report (or hears of a tombstone) applies: the sum
// the store holds now (0.0 when it cannot be read) against the threshold of the message's
// text in that group (an absent or unreadable message counts as empty); when reached, the
// tombstone is written with that sum and `hidden_at`, replacing an older one. A failed
// write is ignored: the caller still learns that the sum reached the threshold.
ReportSum tombstone_if_reached(const SqliteStore& store, std::string_view group_id,
                               std::string_view message_id, std::int64_t hidden_at);

}  // namespace qb::core::moderation
