/*
 * Answers the page's questions about the local group directory by reading the store on each call,
 * shaping the rows into views and writing them as JSON. The listing and both searches go through
 * list_directory_groups, which marks and sorts the rows; filtering and paging then work on that
 * list in memory. The ranking reads the store itself because it orders by member count, and the
 * counters need only a row count and the connected peers. Store errors travel up as text and
 * become the command's error answer, except in the counters. register_directory_commands must have
 * run on a table before these rows can be called.
 */
#include "desktop/src/commands/groups/directory_commands.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/src/json_writer.h"
#include "desktop/src/commands/groups/directory_text.h"

namespace qb::desktop {

namespace directory_commands {
namespace {

// Compared with a tag that is already lower-cased, so this text must stay in lower case.
constexpr std::string_view kEveryTag = "todos";

// Collects the ids of the groups table into a hash set, so that marking each directory row costs
// one lookup instead of a scan of the joined groups.
std::expected<std::unordered_set<std::string>, std::string> joined_ids(const AppState& state) {
  auto groups = state.store->list_groups();
  if (!groups) return std::unexpected(groups.error().text());
  std::unordered_set<std::string> ids;
  for (const auto& g : *groups) ids.insert(g.id);
  return ids;
}

// Uses up `row`: its strings and tags are moved into the view, so callers must not read them
// afterwards.
DirectoryGroupView view_of(core::Group&& row, const std::unordered_set<std::string>& joined) {
  DirectoryGroupView v;
  // Must come before the next line, which moves the id away; a later lookup would search for a
  // moved-from string.
  v.is_joined = joined.contains(row.id);
  v.id = std::move(row.id);
  v.name = std::move(row.name);
  v.description = std::move(row.description);
  v.creator_name = std::move(row.creator_name);
  v.created_at = row.created_at;
  v.tags = std::move(row.tags);
  v.member_count = row.member_count;
  return v;
}

// Expects a query that is already lower-cased and folds only the fields. Each field is searched on
// its own, so a query cannot match across the end of the name and the start of the description.
bool text_matches(const DirectoryGroupView& v, const std::string& lowered_query) {
  if (lowered_query.empty()) return true;
  for (const std::string* field : {&v.id, &v.name, &v.description, &v.creator_name})
    if (full_lower_case(*field).find(lowered_query) != std::string::npos) return true;
  return false;
}

// Compares whole tags, unlike the substring search of the text fields: "art" does not find a group
// tagged "arte".
bool tag_matches(const DirectoryGroupView& v, const std::string& lowered_tag) {
  if (lowered_tag.empty() || lowered_tag == kEveryTag) return true;
  return std::any_of(v.tags.begin(), v.tags.end(),
                     [&](const std::string& t) { return full_lower_case(t) == lowered_tag; });
}

CommandAnswer json_answer(const auto& value) { return to_json(value); }

Task<CommandAnswer> discover_groups(const CommandContext& ctx) {
  // The context may carry a null state, so each body here tests it before the first dereference
  // and answers with an error text instead.
  if (!ctx.state) co_return std::unexpected(std::string("state not managed for command `discover_groups`"));
  auto views = list_directory_groups(*ctx.state);
  if (!views) co_return std::unexpected(std::move(views.error()));
  co_return json_answer(*views);
}

// Returns every match in one answer, with no cap on the number of views.
Task<CommandAnswer> search_groups(const CommandContext& ctx, std::string query, std::string tag) {
  if (!ctx.state) co_return std::unexpected(std::string("state not managed for command `search_groups`"));
  auto views = list_directory_groups(*ctx.state);
  if (!views) co_return std::unexpected(std::move(views.error()));
  const std::vector<DirectoryGroupView> kept = filter_directory_views(std::move(*views), query, tag);
  co_return json_answer(kept);
}

Task<CommandAnswer> search_groups_remote(const CommandContext& ctx, std::string query, std::string tag,
                                         std::string sort, std::uint64_t offset, std::uint64_t limit) {
  // Every order the page asks for ("newest", "relevance") gets the newest-first list.
  (void)sort;
  if (!ctx.state)
    co_return std::unexpected(std::string("state not managed for command `search_groups_remote`"));
  auto views = list_directory_groups(*ctx.state);
  if (!views) co_return std::unexpected(std::move(views.error()));
  std::vector<DirectoryGroupView> kept = filter_directory_views(std::move(*views), query, tag);
  // Paging comes after filtering, so the page's total counts the matches and not the whole
  // directory.
  const RemoteGroupPage page = directory_page(std::move(kept), offset, limit);
  co_return json_answer(page);
}

// Ranks by member count, largest first, and cuts the list to the limit. It joins the two tables
// itself, since the date order of list_directory_groups is not wanted here.
Task<CommandAnswer> get_trending_groups(const CommandContext& ctx, std::uint64_t limit) {
  if (!ctx.state)
    co_return std::unexpected(std::string("state not managed for command `get_trending_groups`"));
  auto joined = joined_ids(*ctx.state);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  auto rows = ctx.state->store->list_directory();
  if (!rows) co_return std::unexpected(rows.error().text());

  std::vector<TrendingGroupView> ranked;
  ranked.reserve(rows->size());
  for (auto& row : *rows) {
    DirectoryGroupView v = view_of(std::move(row), *joined);
    // The activity score is a constant 0, so it plays no part in the order; the sort below looks
    // at member_count alone.
    ranked.push_back(TrendingGroupView{
        .id = std::move(v.id),
        .name = std::move(v.name),
        .description = std::move(v.description),
        .creator_name = std::move(v.creator_name),
        .created_at = v.created_at,
        .tags = std::move(v.tags),
        .member_count = v.member_count,
        .is_joined = v.is_joined,
        .activity_score = 0,
    });
  }
  // The stable sort leaves groups of equal size in the order the store returned them, so ties are
  // not ordered by date.
  std::stable_sort(ranked.begin(), ranked.end(), [](const TrendingGroupView& a, const TrendingGroupView& b) {
    return a.member_count > b.member_count;
  });
  // A limit of 0 means the default: 0 gives 10, 7 gives 7 and 500 is cut to 50.
  const std::uint64_t keep = limit == 0 ? kTrendingDefault : std::min(limit, kTrendingMax);
  // The size test matters because resize would otherwise pad a shorter ranking with blank entries.
  if (ranked.size() > keep) ranked.resize(static_cast<std::size_t>(keep));
  co_return json_answer(ranked);
}

Task<CommandAnswer> get_directory_stats(const CommandContext& ctx) {
  if (!ctx.state)
    co_return std::unexpected(std::string("state not managed for command `get_directory_stats`"));
  auto counted = ctx.state->store->count_directory();
  // A failed count is reported as 0 rather than as an error. A negative count is raised to 0
  // before the cast, which would turn -1 into a huge unsigned number.
  const std::uint64_t rows = counted ? static_cast<std::uint64_t>(std::max<std::int64_t>(*counted, 0)) : 0;
  auto ask = ctx.state->network.connected_peers();
  const std::vector<PeerId> peers = co_await std::move(ask);
  JsonText out;
  // The answer is a bare pair told apart by position: 12 directory rows and 3 peers give [12,3].
  JsonWriter(out.text).begin_array().u64(rows).u64(peers.size()).end_array();
  co_return out;
}

}  // namespace
}  // namespace directory_commands

std::expected<std::vector<DirectoryGroupView>, std::string> list_directory_groups(const AppState& state) {
  auto rows = state.store->list_directory();
  if (!rows) return std::unexpected(rows.error().text());
  auto joined = directory_commands::joined_ids(state);
  if (!joined) return std::unexpected(std::move(joined.error()));
  std::vector<DirectoryGroupView> views;
  views.reserve(rows->size());
  for (auto& row : *rows) views.push_back(directory_commands::view_of(std::move(row), *joined));
  // Equal times must compare as false, as the strict `>` does, or the sort's ordering requirement
  // is broken.
  std::stable_sort(views.begin(), views.end(), [](const DirectoryGroupView& a, const DirectoryGroupView& b) {
    return a.created_at > b.created_at;
  });
  return views;
}

std::vector<DirectoryGroupView> filter_directory_views(std::vector<DirectoryGroupView> views,
                                                       std::string_view query, std::string_view tag) {
  // Query and tag are folded once here, outside the loop over the views, and the helpers rely on
  // receiving them folded.
  const std::string lowered_query = full_lower_case(query);
  const std::string lowered_tag = full_lower_case(tag);
  // A view stays only when both tests pass, so an empty query with a tag filters by tag alone.
  std::erase_if(views, [&](const DirectoryGroupView& v) {
    return !directory_commands::text_matches(v, lowered_query) ||
           !directory_commands::tag_matches(v, lowered_tag);
  });
  return views;
}

RemoteGroupPage directory_page(std::vector<DirectoryGroupView> views, std::uint64_t offset,
                               std::uint64_t limit) {
  const std::uint64_t page_size = limit == 0 ? kSearchPageDefault : std::min(limit, kSearchPageMax);
  RemoteGroupPage page;
  page.total = views.size();
  // An offset at or past the end gives an empty page that still reports the total. The test also
  // keeps the subtraction below from wrapping.
  if (offset < page.total) {
    // Taking the smaller of page size and remainder first avoids overflow and stops at the last
    // view: with 45 views, offset 40 and size 20, the end is 40 + 5 = 45.
    const std::uint64_t end = offset + std::min(page_size, page.total - offset);
    page.groups.assign(std::make_move_iterator(views.begin() + static_cast<std::ptrdiff_t>(offset)),
                       std::make_move_iterator(views.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  page.hubra_page_size = page.groups.size();
  // With 45 views and a page size of 20, offset 20 reaches 40 and more remain; offset 40 reaches
  // 45 and none do.
  page.has_more = offset < page.total && offset + page.groups.size() < page.total;
  return page;
}

// The type list given to typed_body must follow the row's arguments in number and order. A wrong
// number is answered as an error at call time, but a wrong type reads an unset slot of BoundArg
// and yields an empty or zero value.
void register_directory_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    if (row.name == "discover_groups")
      row.body = typed_body<>(directory_commands::discover_groups);
    else if (row.name == "search_groups")
      row.body = typed_body<std::string, std::string>(directory_commands::search_groups);
    else if (row.name == "search_groups_remote")
      row.body = typed_body<std::string, std::string, std::string, std::uint64_t, std::uint64_t>(
          directory_commands::search_groups_remote);
    else if (row.name == "get_trending_groups")
      row.body = typed_body<std::uint64_t>(directory_commands::get_trending_groups);
    else if (row.name == "get_directory_stats")
      row.body = typed_body<>(directory_commands::get_directory_stats);
  }
}

}  // namespace qb::desktop
