#include "core/src/moderation/tombstone.h"

namespace qb::core::moderation {

bool text_has_contact_info(std::string_view text) {
  if (text.find("http://") != std::string_view::npos || text.find("https://") != std::string_view::npos) {
    return true;
  }
  // A byte scan is exact for UTF-8: no byte of a multi-byte character lies in '0'..'9'.
  int digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9' && ++digits > kMaxDigitsWithoutContactInfo) return true;
  }
  return false;
}

double tombstone_threshold(std::optional<std::string_view> message_text) {
  return text_has_contact_info(message_text.value_or(std::string_view{})) ? kContactInfoTombstoneThreshold
                                                                          : kTombstoneThreshold;
}

bool reaches_tombstone(double weighted_report_sum, std::optional<std::string_view> message_text) {
  return weighted_report_sum >= tombstone_threshold(message_text);
}

}  // namespace qb::core::moderation
