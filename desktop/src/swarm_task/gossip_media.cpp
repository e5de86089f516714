/*
 * Looks for the media of a received message and clears away files after deletions, leaving the
 * slow parts to work that outlives the call. A search has two independent halves: for the main
 * media it only gathers sources, while for the thumbnail it sends requests at once and leaves a
 * delayed fallback behind. Both halves check the disk first. The ids of queries and requests go
 * into the pending maps of the network task's state, which tie a later answer to its CID. Detached
 * coroutines and pool jobs own copies of their strings and paths, because the caller returns
 * before they finish.
 */
#include "desktop/src/swarm_task/gossip_media.h"

#include <memory>

#include "core/src/media/media_removal.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/swarm_task/command_executor.h"

namespace qb::desktop {

namespace {

// A failed path lookup counts the same as no stored path: the file check still runs, just without
// a hint.
bool on_disk(const NetworkTaskState& st, const std::filesystem::path& root, const std::string& cid) {
  auto hint = st.shared->store->get_media_path(cid);
  return core::media::media_file_exists(st.shared->data_dir, root, cid, hint ? *hint : std::nullopt);
}

std::int64_t unix_seconds_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The arguments are taken by value because this runs detached. No answer and an empty peer set
// both record nothing.
Task<void> await_media_providers(NetworkHandle net, std::string cid, OneShotReceiver<PeerSet> answer) {
  auto providers = co_await answer.receive();
  if (providers && !providers->empty()) net.record_media_source(cid, std::move(*providers));
}

// Holds the store by shared ownership so that it survives the delay; the clock is a plain pointer
// and must outlive the wait.
struct ThumbnailLater {
  std::shared_ptr<core::SqliteStore> store;
  std::filesystem::path data_dir;
  std::string cid, group_id;
  std::function<Task<void>(std::string, std::string)> fetch;
  Clock* clock;
};

Task<void> fetch_thumbnail_from_hubra_later(ThumbnailLater t) {
  co_await t.clock->sleep_for(kHubraThumbnailDelay);
  const auto root = core::media::media_root_or_default(*t.store, t.data_dir);
  auto hint = t.store->get_media_path(t.cid);
  // Checked again after the sleep, since one of the asked peers may have delivered the file by
  // now. The media root is also read after the sleep, so a folder setting changed meanwhile is
  // honoured.
  if (core::media::media_file_exists(t.data_dir, root, t.cid, hint ? *hint : std::nullopt)) co_return;
  co_await t.fetch(t.cid, t.group_id);
}

}  // namespace

void start_media_search(const core::ChatMessage& m, NetworkTaskState& st) {
  // Most messages are text: no file to look for, so no need to read the media folder setting.
  if (m.media_cid.empty() && m.thumb_cid.empty()) return;
  const auto root = core::media::media_root_or_default(*st.shared->store, st.shared->data_dir);
  NetworkHandle& net = st.shared->network;
  if (!m.media_cid.empty() && is_cid(m.media_cid) && !on_disk(st, root, m.media_cid)) {
    log::info(kGossipLog, "[MEDIA] Deferred download for {} ({} bytes) — will fetch on-demand when viewed",
              short_id(m.media_cid, 16), m.media_size);
    auto sender = PeerId::from_bytes(m.sender_peer_id);
    // A message of this node's own names no useful source, so it is neither recorded nor dialled.
    if (sender && *sender != st.shared->local_peer_id) {
      net.record_media_source(m.media_cid, *sender);
      if (!st.swarm->is_connected(*sender)) {
        p2p::DialOpts opts;
        opts.peer = *sender;
        // Only the peer id is known here, so the addresses to dial have to come from the swarm's
        // behaviours.
        opts.extend_addresses_through_behaviour = true;
        opts.condition = p2p::PeerCondition::disconnected_and_not_dialing;
        (void)st.swarm->dial(std::move(opts));
      }
    }
    // The distance counts in both directions: a timestamp 119 seconds behind or ahead of the local
    // clock starts a lookup, one 120 seconds away does not. Replayed history therefore causes no
    // DHT queries.
    if (std::llabs(m.timestamp - unix_seconds_now()) < kFreshMessageSeconds) {
      auto pair = make_oneshot<PeerSet>(st.swarm->executor());
      const auto id = st.behaviour.kademlia->get_providers(media_provider_key(m.media_cid));
      // The pending query holds the sending half of the one-shot and the coroutine below waits on
      // the receiving half.
      st.pending_provider_queries.insert_or_assign(id,
                                                   ProviderQuery{m.media_cid, {}, std::move(pair.sender)});
      asio::co_spawn(st.swarm->executor(), await_media_providers(net, m.media_cid, std::move(pair.receiver)),
                     asio::detached);
    }
  }
  if (!m.thumb_cid.empty() && is_cid(m.thumb_cid) && !on_disk(st, root, m.thumb_cid)) {
    const PeerIdSet relays = snapshot(st.shared->relay_server_peers);
    std::size_t asked = 0;
    for (const auto& p : st.swarm->connected_peers()) {
      // Relay servers are not asked: with five connected peers of which two are relays, three
      // requests go out, each with its own pending entry for the same CID.
      if (relays.contains(p)) continue;
      const auto id = st.behaviour.media->send_request(p, core::MediaRequest{m.thumb_cid});
      st.pending_media_requests.insert_or_assign(id, m.thumb_cid);
      ++asked;
    }
    log::info(kGossipLog, "[THUMB] Auto-fetching thumbnail {} from {} peers", short_id(m.thumb_cid, 16),
              asked);
    if (st.fetch_media_from_hubra) {
      ThumbnailLater later{st.shared->store, st.shared->data_dir,       m.thumb_cid,
                           m.group_id,       st.fetch_media_from_hubra, st.clock};
      asio::co_spawn(st.swarm->executor(), fetch_thumbnail_from_hubra_later(std::move(later)),
                     asio::detached);
    }
  }
}

void remove_unreferenced_media_files(const GossipContext& ctx, std::vector<std::string> cids) {
  std::erase_if(cids, [](const std::string& cid) { return !is_cid(cid); });
  if (cids.empty()) return;
  // The job runs on another thread and may start after this event's context is gone, so it
  // captures the store pointer and the path rather than the context.
  std::shared_ptr<core::SqliteStore> store = ctx.shared.store;
  std::filesystem::path data_dir = ctx.shared.data_dir;
  run_file_work(ctx, "[DELETE]", [store, data_dir, cids = std::move(cids)] {
    for (const auto& cid : cids) {
      // References are looked up now, at removal time, so the caller must delete its row before
      // calling or that row still protects the file. A failure is logged and the loop goes on with
      // the next CID.
      auto removed = core::media::remove_unreferenced_media(*store, data_dir, cid);
      if (!removed) {
        log::warn(kGossipLog, "[DELETE] Could not remove media {}: {}", short_id(cid, 16),
                  removed.error().text());
      } else if (*removed == core::media::MediaRemoval::kStillReferenced) {
        log::info(kGossipLog, "[DELETE] Media {} is still referenced; kept", short_id(cid, 16));
      }
    }
  });
}

}  // namespace qb::desktop
