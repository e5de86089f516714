// The public directory as the page reads it: every directory row newest first with the
// joined mark (`discover_groups`), the same filtered by free text and tag (`search_groups`)
// or paged (`search_groups_remote`, which pages the same local rows), the rows ranked by
// member count (`get_trending_groups`) and two counters (`get_directory_stats`). Everything
// is computed in memory from one read of the directory and groups tables per call; nothing
// is kept between calls. The functions are safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/wire/records.h"
#include "desktop/src/commands/dispatch.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop {

// Page sizes and caps of the paged search and the ranking.
inline constexpr std::uint64_t kSearchPageDefault = 20;
inline constexpr std::uint64_t kSearchPageMax = 100;
inline constexpr std::uint64_t kTrendingDefault = 10;
inline constexpr std::uint64_t kTrendingMax = 50;

// Gives the five directory rows of `table` their bodies (register_join_commands calls it).
void register_directory_commands(std::vector<CommandRow>& table);

// Every directory row as a view, `is_joined` set from the groups table, sorted by
// `created_at` highest first with ties in store order. The store error's text when either
// table cannot be read.
std::expected<std::vector<DirectoryGroupView>, std::string> list_directory_groups(const AppState& state);

// The views whose id, name, description or creator name holds `query` after full
// lower-casing (an empty query keeps every view), then those with a tag equal to `tag`
// after lower-casing (an empty tag or "todos" in any case keeps every view). Order is kept.
std::vector<DirectoryGroupView> filter_directory_views(std::vector<DirectoryGroupView> views,
                                                       std::string_view query, std::string_view tag);

// The page after the first `offset` views: at most 20 views for a `limit` of 0, else at most
// min(limit, 100).
RemoteGroupPage directory_page(std::vector<DirectoryGroupView> views, std::uint64_t offset,
                               std::uint64_t limit);

}  // namespace qb::desktop
