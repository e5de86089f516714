/*
 * Answers four read-only queries: this node's identity and counts, the totals merged from hubra
 * snapshots, the peers that are both listed and connected, and the Nostr status. Each handler
 * takes what it needs from the shared state under short locks and writes the JSON once they are
 * released. The profile and the Nostr status sit behind locks that are awaited, while the
 * connected peers and the hubra statistics are read in plain callbacks, which cannot await.
 */
#include <algorithm>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "desktop/src/commands/network/network_commands.h"
#include "desktop/src/main/build_id.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/status_records.h"
#include "desktop/src/swarm_task/dedup.h"
#include "desktop/src/swarm_task/hubra_role.h"

namespace qb::desktop {

namespace {

constexpr const char* kNodeInfoLog = "quillbeam_desktop::commands::network";

std::unexpected<std::string> node_info_state_missing() {
  return std::unexpected(std::string("application state not available"));
}

}  // namespace

Task<CommandAnswer> get_node_info(const CommandContext& ctx) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return node_info_state_missing();
  log::info(kNodeInfoLog, "[CMD] get_node_info called");
  NodeInfo info;
  {
    auto profile = co_await state->profile->lock();
    info.display_name = profile->display_name;
  }
  auto groups = state->store->list_groups();
  if (!groups) co_return std::unexpected(groups.error().text());
  info.peer_id = state->local_peer_id.to_base58();
  info.peer_id_short = short_peer_text(info.peer_id);
  // Counts every connected peer, while get_peers leaves out those that are not listed, so this
  // number can be larger than the length of that list.
  info.connected_peers = state->connected_peers->with([](const PeerIdSet& s) { return s.size(); });
  info.listeners = co_await state->network.get_listen_addrs();
  info.groups_count = groups->size();
  info.build_timestamp = std::string(build_timestamp());
  log::info(kNodeInfoLog, "[CMD] get_node_info OK: peers={}, groups={}", info.connected_peers,
            info.groups_count);
  co_return to_json(info);
}

Task<CommandAnswer> get_network_stats(const CommandContext& ctx) {
  AppState* state = ctx.state;
  if (!state) co_return node_info_state_missing();
  // One reading of the clock serves both the merge and the loop below, so both measure a
  // snapshot's age from the same moment.
  const TimePoint now = state->network.clock().now();
  NetworkStatsView view = state->hubra_stats->with([&](const std::map<std::string, HubraStatsEntry>& m) {
    const HubraNetworkSummary summary = merge_hubra_snapshots(m, now);
    NetworkStatsView v;
    v.total_groups = summary.total_groups;
    v.total_messages = summary.total_messages;
    // Age is judged by received_at, but the value answered is the largest reported_at: two fresh
    // snapshots reporting 100 and 140 give 140. Without a fresh snapshot the timestamp is 0.
    std::optional<std::int64_t> newest;
    for (const auto& [id, snap] : m)
      if (now - snap.received_at <= kHubraSnapshotLife)
        newest = std::max(newest.value_or(snap.reported_at), snap.reported_at);
    v.timestamp = newest.value_or(0);
    return v;
  });
  co_return to_json(view);
}

Task<CommandAnswer> get_peers(const CommandContext& ctx) {
  AppState* state = ctx.state;
  if (!state) co_return node_info_state_missing();
  log::info(kNodeInfoLog, "[CMD] get_peers called");
  // The listed set is copied before the connected set is locked, so the two locks are not nested.
  // The answer follows the order of the listed set.
  const PeerIdSet listed = state->listed_peers->get();
  std::vector<PeerView> peers;
  state->connected_peers->with([&](const PeerIdSet& connected) {
    for (const PeerId& peer : listed) {
      if (!connected.contains(peer)) continue;
      const std::string full = peer.to_base58();
      peers.push_back(PeerView{full, short_peer_text(full)});
    }
  });
  co_return to_json(peers);
}

Task<CommandAnswer> get_nostr_status(const CommandContext& ctx) {
  AppState* state = ctx.state;
  if (!state) co_return node_info_state_missing();
  NostrStatus copy;
  {
    auto status = co_await state->nostr_status->lock();
    copy = *status;
  }
  co_return to_json(copy);
}

}  // namespace qb::desktop
