/*
 * Follows directory groups for a role that is switched on and gives them back when it is switched
 * off. Each role has a stored list of group ids, which separates groups taken from the directory
 * from those stored for another reason. Adoption adds to the caller's list; take-back reads it,
 * acts on it and clears it, or hands the ids to the other role. Callers pass their own list first
 * and the other role's second.
 */
#include "desktop/src/commands/vessa/role_groups.h"

#include <algorithm>
#include <unordered_set>

#include "core/src/node/behaviour.h"
#include "desktop/src/state/adopted_groups.h"

namespace qb::desktop {

Task<DirectoryAdoption> adopt_directory_groups(AppState& state, std::string_view own_list,
                                               std::string_view other_list) {
  DirectoryAdoption out;
  out.directory = state.store->list_directory().value_or(std::vector<core::Group>{});
  const auto stored = state.store->list_groups().value_or(std::vector<core::Group>{});
  std::unordered_set<std::string> own;
  for (const auto& g : stored) own.insert(g.id);
  const auto others = read_adopted_groups(*state.store, other_list);
  std::vector<std::string> noted;
  for (const auto& g : out.directory) {
    if (own.contains(g.id)) {
      // A stored group missing from the other role's list is not noted, so that switching this
      // role off does not remove a group it did not bring in. With a and b stored and b alone on
      // the other list, b is noted and a is left alone.
      if (std::find(others.begin(), others.end(), g.id) != others.end()) noted.push_back(g.id);
      continue;
    }
    std::string topic = core::group_topic(g.id);
    co_await state.network.subscribe_group(std::move(topic));
    (void)state.store->upsert_group(g);
    // Makes a repeated id in the directory take the branch above, so it is not subscribed or
    // stored twice.
    own.insert(g.id);
    noted.push_back(g.id);
    out.adopted.push_back(g);
  }
  (void)add_adopted_groups(*state.store, own_list, noted);
  co_return out;
}

Task<std::set<std::string>> take_back_adopted_groups(AppState& state, std::string_view own_list,
                                                     std::string_view other_list, bool other_holds,
                                                     bool unsubscribe) {
  std::set<std::string> left;
  const auto list = read_adopted_groups(*state.store, own_list);
  if (other_holds) {
    // Still followed for the other role: it takes them back when it is switched off.
    (void)add_adopted_groups(*state.store, other_list, list);
  } else {
    for (const auto& id : list) {
      if (unsubscribe) {
        std::string topic = core::group_topic(id);
        co_await state.network.unsubscribe_group(std::move(topic));
      }
      (void)state.store->delete_group_row(id);
      // The group's row has just been deleted, so a selection still pointing at it is dropped;
      // another selected group is kept.
      state.current_group->with([&](std::optional<std::string>& current) {
        if (current && *current == id) current.reset();
      });
      left.insert(id);
    }
  }
  (void)clear_adopted_groups(*state.store, own_list);
  co_return left;
}

bool hubra_holds_directory(const AppState& state) {
  const bool on = state.hubra_enabled->get();
  const std::string scope = state.hubra_scope->get();
  return on && scope == "all";
}

Task<bool> vessa_holds_directory(AppState& state) {
  auto config = co_await state.vessa_config->lock();
  co_return config->enabled;
}

}  // namespace qb::desktop
