/*
 * Brings node addresses to one spelling and builds the message request on top of it, using
 * percent_encode for the group id.
 */
#include "core/src/hubra/address.h"

#include <fmt/format.h>

#include "core/src/hubra/message_json.h"

namespace qb::core::hubra {

namespace {

bool is_hubra_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Only `text` is folded to lower case, so `prefix` must be given in lower case.
bool hubra_scheme_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string normalise_hubra_base(std::string_view entry) {
  while (!entry.empty() && is_hubra_space(entry.front())) entry.remove_prefix(1);
  while (!entry.empty() && is_hubra_space(entry.back())) entry.remove_suffix(1);
  std::string scheme = "http://";
  if (hubra_scheme_prefix(entry, "http://")) {
    entry.remove_prefix(7);
  } else if (hubra_scheme_prefix(entry, "https://")) {
    scheme = "https://";
    entry.remove_prefix(8);
  }
  while (entry.ends_with('/')) entry.remove_suffix(1);
  return scheme + std::string(entry);
}

// `base` goes in as it is and should already be normalised.
std::string hubra_messages_url(std::string_view base, std::string_view group_id, std::int64_t after) {
  return fmt::format("{}/messages?group_id={}&after={}&limit={}", base, percent_encode(group_id), after,
                     kHubraPageLimit);
}

}  // namespace qb::core::hubra
