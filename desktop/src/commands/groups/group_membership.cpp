/*
 * Lists the joined groups, switches to one, leaves one and counts its members, working on the
 * store's rows, the shared current-group and member-count cells and the network handle. A switch
 * writes the cell and leaves missing history to a background task, so the page has its answer
 * without waiting for a peer. Leaving goes in the order network, store, cell, and a failed row
 * delete stops it before the cell is touched. A member count reaches the network only when no
 * fresh remembered one exists, and only an answered query updates what is remembered.
 */
#include "desktop/src/commands/groups/group_membership.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/src/log.h"
#include "core/src/groups/group_id.h"
#include "core/src/node/behaviour.h"
#include "desktop/src/commands/groups/group_commands.h"
#include "desktop/src/state/adopted_groups.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop {

Task<CommandAnswer> list_groups(const CommandContext& ctx) {
  AppState& state = *ctx.state;
  log::info(kGroupCommandsLog, "[CMD] list_groups called");
  auto groups = state.store->list_groups();
  if (!groups) co_return std::unexpected(groups.error().text());
  const Bytes& own = state.local_peer_id.to_bytes();
  // Groups a role switch stored for the network are not the user's.
  const std::set<std::string> adopted = all_adopted_groups(*state.store);
  std::vector<GroupListItem> items;
  items.reserve(groups->size());
  state.current_group->with([&](const std::optional<std::string>& current) {
    for (const core::Group& g : *groups) {
      if (adopted.contains(g.id)) continue;
      auto stats = state.store->get_group_stats(g.id);
      GroupListItem item;
      item.id = g.id;
      item.name = g.name;
      item.description = g.description;
      if (stats) {
        // Clamped before the cast: a stored -1 would otherwise turn into 18446744073709551615 on
        // the page. A failed read skips both fields and keeps the group in the list.
        item.message_count = static_cast<std::uint64_t>(std::max<std::int64_t>(stats->message_count, 0));
        item.total_size = static_cast<std::uint64_t>(std::max<std::int64_t>(stats->total_size, 0));
      }
      item.is_current = current && *current == g.id;
      item.is_creator = g.creator_peer_id == own;
      items.push_back(std::move(item));
    }
  });
  co_return to_json(items);
}

Task<CommandAnswer> switch_group(const CommandContext& ctx, std::string group_id) {
  AppState& state = *ctx.state;
  log::info(kGroupCommandsLog, "[CMD] switch_group to {}", group_log_id(group_id, 12));
  state.current_group->set(group_id);
  auto pending = state.store->needs_full_history_sync(group_id);
  // An unreadable sync state counts as missing history: asking again costs little.
  if (!pending || *pending) {
    // The task outlives this command, so it is given its own copies of the id, the handle and the
    // hubra cell instead of references into the context.
    spawn_logged(state.network.executor(), "[SYNC]",
                 [id = group_id, net = state.network, hubras = state.hubra_peer_ids]() {
                   return switch_into_pending_group_task(id, net, hubras);
                 });
  }
  co_return JsonText{"null"};
}

Task<void> switch_into_pending_group_task(std::string group_id, NetworkHandle net,
                                          Cell<PeerIdSet> hubra_peers) {
  std::string for_peers = group_id;
  co_await net.request_group_sync_from_peers(std::move(for_peers));
  // A snapshot, so that the cell is not locked while the loop below waits on the network. A hubra
  // node recognised after this point is not asked in this run.
  const PeerIdSet hubras = hubra_peers->get();
  if (hubras.empty()) co_return;
  log::info(kGroupCommandsLog,
            "[SYNC] Switch-into pending group {}: requesting full history from {} hubra(s)",
            core::groups::short_group_id(group_id), hubras.size());
  for (const PeerId& peer : hubras) {
    std::vector<std::string> ids{group_id};
    co_await net.request_full_sync(peer, std::move(ids));
  }
}

Task<CommandAnswer> leave_group(const CommandContext& ctx, std::string group_id) {
  AppState& state = *ctx.state;
  std::string topic = core::group_topic(group_id);
  co_await state.network.unsubscribe_group(std::move(topic));
  if (auto r = state.store->delete_group_row(group_id); !r) co_return std::unexpected(r.error().text());
  // Compared and cleared under one lock: a switch to another group cannot slip in between and be
  // wiped by this reset.
  state.current_group->with([&](std::optional<std::string>& current) {
    if (current && *current == group_id) current.reset();
  });
  co_return JsonText{"null"};
}

Task<CommandAnswer> get_group_members_count(const CommandContext& ctx, std::string group_id) {
  AppState& state = *ctx.state;
  const NetworkHandle& net = state.network;
  const std::optional<std::uint64_t> known =
      state.group_member_counts->with([&](const std::map<std::string, std::uint64_t>& counts) {
        auto it = counts.find(group_id);
        return it == counts.end() ? std::nullopt : std::optional<std::uint64_t>(it->second);
      });
  std::uint64_t count = 0;
  // Both conditions are needed: a remembered count that has gone stale is asked for again, and a
  // fresh stamp without a count has nothing to answer with.
  if (known && net.member_count_fresh(group_id)) {
    count = *known;
  } else {
    std::string id = group_id;
    // Taken before the query, so the time spent waiting already counts towards the age of the
    // answer.
    const TimePoint asked_at = net.clock().now();
    const std::optional<PeerSet> members = co_await net.count_group_members_checked(std::move(id));
    // An unanswered query says nothing about the group: remembering 0 would hide its members.
    if (members) {
      count = members->size();
      state.group_member_counts->with(
          [&](std::map<std::string, std::uint64_t>& counts) { counts[group_id] = count; });
      net.stamp_member_count(group_id, asked_at);
    }
  }
  JsonText out;
  JsonWriter(out.text).u64(count);
  co_return out;
}

}  // namespace qb::desktop
