// When a reported message is hidden: the contact-details test on its text and the weighted
// report sum (threshold) at which it is tombstoned. Messages that look like spam with links
// or phone numbers are hidden after fewer reports. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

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

}  // namespace qb::core::moderation
