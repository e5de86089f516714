/*
 * Both coroutines append peers to a running transfer's list, passing each candidate through
 * search_detail::may_join first. The periodic refresh asks for providers only; the recovery asks
 * for providers and turns to connected peers when the list is still empty. A lookup that times out
 * adds nobody and is not an error. The transfer is held by reference across the awaits, so the
 * caller must keep it alive until the coroutine ends.
 */
#include "desktop/src/download_scheduler/source_search.h"

#include <algorithm>

#include "base/src/log.h"

namespace qb::desktop::download_scheduler {

namespace search_detail {

bool listed(const SwarmTransfer& t, const PeerId& p) {
  return std::find(t.peers.begin(), t.peers.end(), p) != t.peers.end();
}

// A peer that may join: not the node, not listed, not one that said it lacks the file.
bool may_join(const SchedulerContext& ctx, const SwarmTransfer& t, const PeerId& p) {
  return p != ctx.local_peer && !listed(t, p) && !t.refused.contains(p);
}

}  // namespace search_detail

Task<void> refresh_providers(const SchedulerContext& ctx, SwarmTransfer& transfer) {
  const TimePoint now = ctx.clock->now();
  // The period must be exceeded: a search exactly kProviderRefreshEvery old still counts as
  // recent.
  if (now - transfer.last_provider_search <= kProviderRefreshEvery) co_return;
  // Stamped before asking, so a slow or failed lookup also waits a full period.
  transfer.last_provider_search = now;
  Task<std::optional<PeerSet>> lookup =
      with_timeout(*ctx.clock, kRefreshLookupLimit, ctx.net->find_media_providers(transfer.cid));
  std::optional<PeerSet> found = co_await std::move(lookup);
  if (!found) co_return;
  for (const auto& p : *found) {
    if (!search_detail::may_join(ctx, transfer, p)) continue;
    log::info(kLog, "[MEDIA-SWARM] Discovered new peer {} for {}", p.to_base58(), cid_prefix(transfer.cid));
    transfer.peers.push_back(p);
  }
}

Task<void> recover_peers(const SchedulerContext& ctx, SwarmTransfer& transfer, bool foreground_form) {
  if (foreground_form) {
    log::info(kLog, "[MEDIA-SWARM] No peers left for {}, searching DHT...", cid_prefix(transfer.cid));
  }
  // Peers dropped before start again from a clean count if they come back.
  transfer.failure_counts.clear();

  {
    Task<std::optional<PeerSet>> lookup =
        with_timeout(*ctx.clock, kRecoveryLookupLimit, ctx.net->find_media_providers(transfer.cid));
    std::optional<PeerSet> found = co_await std::move(lookup);
    if (found) {
      for (const auto& p : *found) {
        // may_join looks at the list as it grows, so a peer pushed earlier in this loop is not
        // added twice.
        if (!search_detail::may_join(ctx, transfer, p)) continue;
        transfer.peers.push_back(p);
      }
    }
  }

  if (transfer.peers.empty()) {
    Task<std::optional<std::vector<PeerId>>> ask =
        with_timeout(*ctx.clock, kRecoveryPeersLimit, ctx.net->connected_peers());
    std::optional<std::vector<PeerId>> connected = co_await std::move(ask);
    if (connected) {
      for (const auto& p : *connected) {
        // The list is empty when this loop starts, so the cap counts only connected peers that
        // joined; one that may_join turns down uses up no place.
        if (transfer.peers.size() >= kRecoveryPeerCount) break;
        if (!search_detail::may_join(ctx, transfer, p)) continue;
        transfer.peers.push_back(p);
      }
    }
  }

  if (transfer.peers.empty()) {
    log::warn(kLog, "[MEDIA-SWARM] Still no peers for {}, will retry next tick", cid_prefix(transfer.cid));
    if (foreground_form) {
      Task<void> pause = ctx.clock->sleep_for(kNoPeerPause);
      co_await std::move(pause);
    }
  }
}

}  // namespace qb::desktop::download_scheduler
