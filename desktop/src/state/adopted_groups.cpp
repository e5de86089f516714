/*
 * Each list is kept as one JSON array in one setting, so every change reads the whole list, edits
 * it in memory and writes it all back. The adding, releasing and merging functions build on the
 * one reader, which returns a list and never an error. Write errors reach the caller as text,
 * except on release.
 */
#include "desktop/src/state/adopted_groups.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace qb::desktop {

namespace {

std::expected<void, std::string> write_list(const core::SqliteStore& store, std::string_view key,
                                            const std::vector<std::string>& ids) {
  const std::string text = nlohmann::json(ids).dump();
  if (auto r = store.set_config(key, text); !r) return std::unexpected(r.error().text());
  return {};
}

}  // namespace

std::vector<std::string> read_adopted_groups(const core::SqliteStore& store, std::string_view key) {
  std::vector<std::string> out;
  auto value = store.get_config(key);
  if (!value || !*value) return out;
  // The `false` turns exceptions off: malformed text yields a discarded value, which is not an
  // array, so the next check catches it too.
  const auto parsed = nlohmann::json::parse(**value, nullptr, false);
  if (!parsed.is_array()) return out;
  for (const auto& e : parsed)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

std::set<std::string> all_adopted_groups(const core::SqliteStore& store) {
  std::set<std::string> out;
  for (auto key : {kVessaAdoptedGroups, kHubraAdoptedGroups})
    for (auto& id : read_adopted_groups(store, key)) out.insert(std::move(id));
  return out;
}

std::expected<void, std::string> add_adopted_groups(const core::SqliteStore& store, std::string_view key,
                                                    const std::vector<std::string>& ids) {
  auto list = read_adopted_groups(store, key);
  const std::size_t before = list.size();
  // Searching the growing list also drops repeats within `ids`: [a] plus [b, b, a] becomes [a, b].
  for (const auto& id : ids)
    if (std::find(list.begin(), list.end(), id) == list.end()) list.push_back(id);
  if (list.size() == before) return {};
  return write_list(store, key, list);
}

std::expected<void, std::string> clear_adopted_groups(const core::SqliteStore& store, std::string_view key) {
  // The empty vector is stored as "[]", so the setting stays present.
  return write_list(store, key, {});
}

void release_adopted_group(const core::SqliteStore& store, std::string_view group_id) {
  for (auto key : {kVessaAdoptedGroups, kHubraAdoptedGroups}) {
    auto list = read_adopted_groups(store, key);
    const auto n = std::erase(list, std::string(group_id));
    // A list that did not hold the id is not rewritten.
    if (n > 0) (void)write_list(store, key, list);
  }
}

}  // namespace qb::desktop
