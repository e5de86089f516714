/*
 * Tests events against a subscription's conditions and writes the same conditions as the JSON
 * object sent to a relay. The conditions are joined by "and", the values within one by "or".
 */
#include "core/src/nostr/filter.h"

#include <algorithm>

namespace qb::core::nostr {

namespace {

// An empty list sets no condition, so it accepts every value.
template <class T>
bool listed(const std::vector<T>& values, const T& v) {
  return values.empty() || std::find(values.begin(), values.end(), v) != values.end();
}

// Here an empty value list matches nothing, unlike in listed. Only a tag's second text is
// compared, and later tags of the same name are still tried.
bool carries_tag(const NostrEvent& event, char name, const std::vector<std::string>& values) {
  for (const auto& tag : event.tags) {
    if (tag.size() < 2 || tag[0].size() != 1 || tag[0][0] != name) continue;
    if (std::find(values.begin(), values.end(), tag[1]) != values.end()) return true;
  }
  return false;
}

}  // namespace

bool NostrFilter::matches(const NostrEvent& event) const {
  if (!listed(ids, event.id) || !listed(authors, event.pubkey) || !listed(kinds, event.kind)) return false;
  // Both bounds are inclusive: since 10 and until 20 accept 10 and 20.
  if (since && event.created_at < *since) return false;
  if (until && event.created_at > *until) return false;
  for (const auto& [name, values] : tags)
    if (!carries_tag(event, name, values)) return false;
  return true;
}

void write_json(JsonWriter& w, const NostrFilter& filter) {
  w.begin_object();
  auto texts = [&](std::string_view key, const std::vector<std::string>& values) {
    w.key(key).begin_array();
    for (const auto& v : values) w.string(v);
    w.end_array();
  };
  // Empty lists are left out, in line with matches, where they set no condition.
  if (!filter.ids.empty()) texts("ids", filter.ids);
  if (!filter.authors.empty()) texts("authors", filter.authors);
  if (!filter.kinds.empty()) {
    w.key("kinds").begin_array();
    for (const auto k : filter.kinds) w.u64(k);
    w.end_array();
  }
  // The braces build two characters, so 'd' gives "#d"; parentheses would mean a repeat count.
  for (const auto& [name, values] : filter.tags) texts(std::string{'#', name}, values);
  if (filter.since) w.key("since").i64(*filter.since);
  if (filter.until) w.key("until").i64(*filter.until);
  if (filter.limit) w.key("limit").u64(*filter.limit);
  w.end_object();
}

}  // namespace qb::core::nostr
