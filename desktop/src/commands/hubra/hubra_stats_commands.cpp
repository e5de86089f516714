/*
 * Gathers the figures for the page's hubra view, for this node and for the network. The network
 * view builds one candidate list from announcements, the list file and identified peers, then
 * marks who is connected, overlays recent statistics, drops whoever is not live and finally merges
 * duplicates. That order matters: liveness can come from a report, and duplicates are ranked by
 * the counts that reports fill in. The shared cells are only read, and the work is done on copies.
 */
#include "desktop/src/commands/hubra/hubra_stats_commands.h"

#include <algorithm>
#include <set>

#include "base/src/json_writer.h"
#include "core/src/hubra/address.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/swarm_task/dedup.h"
#include "desktop/src/swarm_task/hubra_role.h"

namespace qb::desktop {

namespace {

constexpr const char* kHubraStatsList = "hubra_nodes.txt";

std::unexpected<std::string> hubra_stats_state_missing() {
  return std::unexpected(std::string("application state not available"));
}

// Later duplicates of a peer id take the earlier one's place only when they serve more
// groups, or as many groups and more media; entries known only by their address stay.
std::vector<HubraNodeView> without_duplicate_peers(std::vector<HubraNodeView> nodes) {
  std::vector<HubraNodeView> out;
  for (auto& node : nodes) {
    if (node.peer_id.empty()) {
      out.push_back(std::move(node));
      continue;
    }
    // An exact tie keeps the earlier entry. If the one held has 3 groups and 5 media, a later one
    // with 3 and 9 replaces it in the same position, while one with 2 and 50 is dropped.
    auto seen = std::find_if(out.begin(), out.end(),
                             [&](const HubraNodeView& v) { return v.peer_id == node.peer_id; });
    if (seen == out.end()) {
      out.push_back(std::move(node));
    } else if (node.groups_count > seen->groups_count ||
               (node.groups_count == seen->groups_count && node.media_count > seen->media_count)) {
      *seen = std::move(node);
    }
  }
  return out;
}

}  // namespace

HubraStats collect_hubra_stats(AppState& state) {
  HubraStats stats;
  stats.enabled = state.hubra_enabled->get();
  stats.scope = state.hubra_scope->get();
  const core::SqliteStore& store = *state.store;
  // With the role on and scope "all" the directory is what this node pins; otherwise it is the
  // stored groups. A failed read counts as 0.
  const auto groups = stats.enabled && stats.scope == "all" ? store.list_directory() : store.list_groups();
  stats.groups_pinned = groups ? groups->size() : 0;
  // Clamped before the cast, since a negative count would turn into a huge unsigned number.
  stats.messages_stored = static_cast<std::uint64_t>(std::max<std::int64_t>(store.count_messages(), 0));
  const auto media_root = core::media::media_root_or_default(store, state.data_dir);
  stats.media_count = core::media::media_dir_stats(media_root).first;
  stats.storage_bytes = static_cast<std::uint64_t>(
      std::max<std::int64_t>(store.sum_foreign_cached_media(state.local_peer_id.to_bytes()), 0));
  return stats;
}

Task<HubraNetworkInfo> collect_hubra_network(AppState& state) {
  std::vector<HubraNodeView> candidates;
  {
    // Copied inside its own block so that the lock is released before the wait on the network task
    // below.
    auto announced = co_await state.hubra_nodes->lock();
    candidates = *announced;
  }
  const std::vector<PeerId> connected_list = co_await state.network.connected_peers();
  const std::set<std::string> connected = [&] {
    std::set<std::string> texts;
    for (const auto& p : connected_list) texts.insert(p.to_base58());
    return texts;
  }();

  // Listed entries that no announcement names; compared in their one base form.
  const std::size_t announced_count = candidates.size();
  // Only the first `announced_count` entries are searched, so listed entries appended by this loop
  // are not compared with each other.
  for (const auto& entry : discovery::read_lines_file(state.data_dir / kHubraStatsList)) {
    const std::string base = core::hubra::normalise_hubra_base(entry);
    const bool known =
        std::any_of(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(announced_count),
                    [&](const HubraNodeView& c) {
                      return !c.api_url.empty() && core::hubra::normalise_hubra_base(c.api_url) == base;
                    });
    if (known) continue;
    HubraNodeView v;
    v.api_url = base;
    candidates.push_back(std::move(v));
  }

  // Hubra nodes met over Identify only, while connected.
  state.hubra_peer_ids->with([&](const PeerIdSet& identified) {
    // Peers already known from an announcement are skipped, which keeps the fuller entry instead
    // of adding a bare one beside it.
    std::set<std::string> named;
    for (const auto& c : candidates) named.insert(c.peer_id);
    for (const auto& peer : identified) {
      std::string text = peer.to_base58();
      if (named.contains(text) || !connected.contains(text)) continue;
      HubraNodeView v;
      v.peer_id_short = short_peer_text(text);
      v.peer_id = std::move(text);
      v.connected = true;
      named.insert(v.peer_id);
      candidates.push_back(std::move(v));
    }
  });

  // Replaces whatever flag an announcement carried with the current connection state. Entries
  // without a parseable peer id keep the flag they have.
  for (auto& c : candidates)
    if (!c.peer_id.empty() && PeerId::parse(c.peer_id)) c.connected = connected.contains(c.peer_id);

  HubraNetworkInfo info;
  // Counted before the filter and the merge below, so it can be larger than `total_hubras`.
  info.discovered_hubras = candidates.size();
  const TimePoint now = state.network.clock().now();
  state.hubra_stats->with([&](const std::map<std::string, HubraStatsEntry>& reports) {
    for (auto& c : candidates) {
      if (c.peer_id.empty()) continue;
      const auto it = reports.find(c.peer_id);
      // A report aged exactly kHubraSnapshotLife still counts. Without a recent one the entry
      // keeps its earlier figures and flag.
      if (it == reports.end() || now - it->second.received_at > kHubraSnapshotLife) continue;
      // Whole units of 1,048,576 bytes, rounded down: 5,000,000 bytes show as 4.
      c.storage_used_mb = it->second.storage_bytes / 1'048'576;
      c.messages_count = it->second.messages;
      c.groups_count = it->second.group_ids.size();
      c.media_count = it->second.media;
      // A recent report proves the node is live even when this node has no direct connection to
      // it.
      c.connected = true;
    }
    // The totals are taken from the report map and not from `candidates`, with the same `now`, so
    // both use one moment to judge age.
    const HubraNetworkSummary totals = merge_hubra_snapshots(reports, now);
    info.total_storage_mb = totals.total_storage_mb;
    info.total_messages = totals.total_messages;
    info.total_groups = totals.total_groups;
    info.total_media = totals.total_media;
    info.total_clients = totals.total_clients;
  });
  // Has to follow the report pass, which may have marked an unconnected node as live.
  std::erase_if(candidates, [](const HubraNodeView& c) { return !c.connected; });
  info.hubras = without_duplicate_peers(std::move(candidates));
  info.total_hubras = info.hubras.size();
  co_return info;
}

Task<CommandAnswer> get_hubra_stats(const CommandContext& ctx) {
  if (!ctx.state || !ctx.state->store) co_return hubra_stats_state_missing();
  co_return to_json(collect_hubra_stats(*ctx.state));
}

Task<CommandAnswer> get_hubra_network(const CommandContext& ctx) {
  if (!ctx.state) co_return hubra_stats_state_missing();
  auto collect = collect_hubra_network(*ctx.state);
  co_return to_json(co_await std::move(collect));
}

void register_hubra_stats_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    if (row.name == "get_hubra_stats")
      row.body = typed_body<>(get_hubra_stats);
    else if (row.name == "get_hubra_network")
      row.body = typed_body<>(get_hubra_network);
  }
}

}  // namespace qb::desktop
