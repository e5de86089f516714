/*
 * Measures how well a group is held by joining two views: how many hubra nodes say they have it,
 * and the highest replication figure such a node reports. The store supplies name, description and
 * message count first; then the recognised hubra nodes are narrowed to the connected ones, queried
 * together and read one by one against a shared deadline. Silent nodes are skipped, so a partial
 * set of answers still gives a result.
 */
#include "desktop/src/commands/groups/group_replication.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/src/log.h"
#include "desktop/src/commands/groups/group_commands.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/status_records.h"

namespace qb::desktop {

Task<CommandAnswer> get_group_replication(const CommandContext& ctx, std::string group_id) {
  AppState& state = *ctx.state;
  const NetworkHandle& net = state.network;
  Clock& clock = net.clock();
  const std::string_view log_id = group_log_id(group_id, 8);
  log::info(kGroupCommandsLog, "[CMD] get_group_replication for {}", log_id);

  GroupReplication out;
  out.target = kReplicationTarget;
  out.group_id = group_id;
  auto row = state.store->get_group(group_id);
  if (!row) co_return std::unexpected(row.error().text());
  if (*row) {
    out.group_name = (*row)->name;
    out.description = (*row)->description;
  }
  auto messages = state.store->count_group_messages(group_id);
  // A failed or negative count leaves the field at its default rather than failing the command.
  if (messages && *messages > 0) out.message_count = static_cast<std::uint64_t>(*messages);

  const std::vector<PeerId> connected_list = co_await net.connected_peers();
  const std::unordered_set<PeerId> connected(connected_list.begin(), connected_list.end());
  std::vector<PeerId> queryable = state.hubra_peer_ids->with([&](const PeerIdSet& hubras) {
    std::vector<PeerId> picked;
    for (const PeerId& p : hubras)
      if (connected.contains(p)) picked.push_back(p);
    return picked;
  });
  // Counts the unconnected nodes too, so the page can tell "none known" from "none reachable".
  out.total_known_hubras = state.hubra_peer_ids->with([](const PeerIdSet& hubras) { return hubras.size(); });
  out.queryable_hubras = queryable.size();

  // With 4 hubra nodes known and none connected, this answers has_hubras true, 4 known and 0
  // queryable, without sending a query.
  if (queryable.empty()) {
    out.has_hubras = out.total_known_hubras > 0;
    co_return to_json(out);
  }

  // A copy goes to the query because the original is needed below: answer i is attributed to
  // queryable[i], so the order must not change.
  std::vector<PeerId> asked = queryable;
  std::string query_id = group_id;
  std::vector<OneShotReceiver<core::ReplQueryResponse>> pending =
      co_await net.query_group_replication(std::move(asked), std::move(query_id));
  const TimePoint deadline = clock.now() + kReplicationAnswerLimit;

  std::size_t received = 0;
  std::uint64_t highest = 0;
  for (std::size_t i = 0; i < pending.size() && i < queryable.size(); ++i) {
    const TimePoint now = clock.now();
    // Past the deadline the rest are dropped unawaited: one limit for all, not one each.
    if (now >= deadline) break;
    auto answer = pending[i].receive();
    // Each wait gets only what is left of the shared limit: if the first answer took 4 of the 10
    // seconds, the second may take at most 6.
    const std::optional<std::optional<core::ReplQueryResponse>> got =
        co_await with_timeout(clock, deadline - now, std::move(answer));
    // The outer optional is empty when time ran out, the inner one when the channel closed without
    // an answer. Neither counts as received.
    if (!got || !*got) continue;
    const core::ReplQueryResponse& r = **got;
    ++received;
    if (!r.has_group) continue;
    std::string peer = queryable[i].to_base58();
    if (std::find(out.hubras_with_group.begin(), out.hubras_with_group.end(), peer) ==
        out.hubras_with_group.end())
      out.hubras_with_group.push_back(std::move(peer));
    highest = std::max(highest, r.replication);
    if (r.syncing) out.syncing = true;
  }
  // The larger of the two views: two confirming nodes of which one reports 3 give 3, and three
  // confirming nodes that report at most 1 also give 3.
  out.replication = std::max<std::uint64_t>(out.hubras_with_group.size(), highest);
  out.has_hubras = true;
  log::info(kGroupCommandsLog, "[CMD] repl result for {}: {}/{} hubras responded, R={}, confirmed_by={}",
            log_id, received, queryable.size(), out.replication, out.hubras_with_group.size());
  co_return to_json(out);
}

}  // namespace qb::desktop
