/*
 * Sorts the events of whole-file requests and settles each one: an incoming request is answered
 * from disk or from a packaged HLS blob, and an outgoing one ends in a stored file or a retry. The
 * CID kept in pending_media_requests under the request id ties an answer to its question, and the
 * received bytes must hash to that CID. A failed request puts its CID into media_retry_attempts,
 * which drives both the immediate retry with another peer and the later one through
 * retry_failed_media_from, until the file is stored. Loading and storing file bytes run on the
 * blocking pool when there is one, while the task state's maps are changed only on the network
 * task.
 */
#include "desktop/src/swarm_task/media_v1.h"

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/hls/segmenter.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/partial.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/state/events.h"
#include "desktop/src/swarm_task/command_executor.h"
#include "desktop/src/swarm_task/dedup.h"
#include "desktop/src/swarm_task/gossip_context.h"
#include "desktop/src/swarm_task/media_v2.h"
#include "desktop/src/swarm_task/vessa_query.h"

namespace qb::desktop {

namespace {

constexpr const char* kV1Log = "quillbeam_desktop::network";
namespace rr = p2p::request_response;
using V1Events = rr::Events<core::MediaRequest, core::MediaResponse>;

std::string v1_short_cid(std::string_view cid) { return short_id(cid, 16); }

// Called on each way a known request ends, failures included, so that a waiter looks again at
// once. The signal names no CID, so whoever wakes must check for itself what arrived.
void wake_media_waiter(NetworkTaskState& st) { st.shared->network.cells().media_arrived.try_send(true); }

std::filesystem::path v1_media_root(const NetworkTaskState& st) {
  return core::media::media_root_or_default(*st.shared->store, st.shared->data_dir);
}

// A failed lookup and an entry without a path both come out as no hint.
std::optional<std::string> v1_index_hint(const NetworkTaskState& st, const std::string& cid) {
  auto hint = st.shared->store->get_media_path(cid);
  return hint ? *hint : std::nullopt;
}

bool already_stored(const NetworkTaskState& st, const std::string& cid) {
  return core::media::media_file_exists(st.shared->data_dir, v1_media_root(st), cid, v1_index_hint(st, cid));
}

// Holds copies of all that the load needs, so the work on the pool never reads the task state.
struct LoadJob {
  std::filesystem::path data_dir, root;
  std::string cid;
  std::optional<std::string> hint;
};

// The response is only pointed to, which spares a copy of the whole file; it must outlive the
// awaited store_off_strand call.
struct StoreJob {
  std::filesystem::path data_dir;
  const core::MediaResponse* response;
};

// The job stays in the caller's frame; the pool only borrows it while the caller waits.
Task<std::optional<core::media::MediaWithMime>> load_off_strand(NetworkTaskState& st, const LoadJob* job) {
  // A load error becomes none, which serve_media takes as the cue to try the HLS blob.
  auto work = [job]() -> std::optional<core::media::MediaWithMime> {
    auto r = core::media::load_media_with_mime(job->data_dir, job->root, job->cid, job->hint);
    if (!r) return std::nullopt;
    return std::move(*r);
  };
  // Without a pool the work runs right here and holds up the network task until it is done.
  if (!st.blocking) co_return work();
  co_return co_await run_blocking(*st.blocking, work);
}

Task<void> store_off_strand(NetworkTaskState& st, const StoreJob* job) {
  auto work = [job] {
    // Once filed, a partial download of the same file is of no use any more.
    if (auto cid = core::media::store_blob(job->data_dir, job->response->data, job->response->mime_type))
      (void)core::media::remove_partial_download(job->data_dir, *cid);
    return true;
  };
  if (!st.blocking) {
    (void)work();
    co_return;
  }
  (void)co_await run_blocking(*st.blocking, work);
}

// An answer without bytes means "not available", and on_v1_response reads it that way. Blocked,
// malformed and missing CIDs all get it, so the asker cannot tell them apart.
core::MediaResponse empty_answer() { return core::MediaResponse{}; }

Task<core::MediaResponse> serve_media(const PeerId& peer, const std::string& cid, NetworkTaskState& st) {
  log::info(kV1Log, "Media request from {}: CID {}", peer.to_base58(), cid);
  // The filter is optional: when none is set, nothing is blocked. It is asked before any file is
  // read.
  if (st.is_blocked_cid && st.is_blocked_cid(cid)) {
    log::warn(kV1Log, "[CONTENT-FILTER] Refusing to serve blocked CID {} to {}", v1_short_cid(cid),
              peer.to_base58());
    co_return empty_answer();
  }
  // A peer's text is never joined into a path or looked up unless it is a content id.
  std::optional<core::media::MediaWithMime> found;
  if (is_cid(cid)) {
    const LoadJob job{st.shared->data_dir, v1_media_root(st), cid, v1_index_hint(st, cid)};
    found = co_await load_off_strand(st, &job);
    if (!found) {
      if (auto blob = hls_blob_or_regenerate(st, cid))
        found = core::media::MediaWithMime{std::move(*blob), "video/mp4"};
    }
  }
  // A stored file of 0 bytes counts as missing, since an empty body already means that to the
  // asker.
  if (!found || found->bytes.empty()) {
    log::warn(kV1Log, "Peer {} requested CID {} but we don't have it (or 0 bytes)", peer.to_base58(), cid);
    co_return empty_answer();
  }
  stamp_served_fragment(st, cid);
  log::info(kV1Log, "Serving media {} ({} bytes) to {}", cid, found->bytes.size(), peer.to_base58());
  co_return core::MediaResponse{std::move(found->mime), std::move(found->bytes)};
}

// Takes the handle and the CID by value because it runs detached and may still be going after
// on_v1_response has returned; references into that frame would dangle.
Task<void> announce_provider(NetworkHandle net, std::string cid) {
  co_await net.start_providing(std::move(cid));
}

// Checks an answer in rising order of cost and stores it only when all checks pass. An answer that
// is empty, has the wrong hash or is blocked is dropped without asking another peer; only
// on_v1_failure starts a retry.
Task<void> on_v1_response(V1Events::Response_& r, NetworkTaskState& st) {
  // An id that is not pending has been settled already or was never asked for, so its bytes are
  // ignored.
  auto it = st.pending_media_requests.find(r.request_id);
  if (it == st.pending_media_requests.end()) co_return;
  // The CID is moved out first because erasing the entry destroys it.
  const std::string cid = std::move(it->second);
  st.pending_media_requests.erase(it);
  const auto& resp = r.response;
  if (resp.data.empty()) {
    log::debug(kV1Log, "Peer {} doesn't have media {}", r.peer.to_base58(), v1_short_cid(cid));
    wake_media_waiter(st);
    co_return;
  }
  // Tested before hashing, so a second copy of a file costs neither a hash nor a write.
  if (already_stored(st, cid)) {
    log::debug(kV1Log, "Media {} already stored, ignoring duplicate response", v1_short_cid(cid));
    wake_media_waiter(st);
    co_return;
  }
  // The answer carries no CID of its own, so the hash is the only proof that these are the bytes
  // asked for.
  const std::string got = core::hls::compute_cid(resp.data);
  if (got != cid) {
    log::warn(kV1Log, "Media CID mismatch: expected {}, got {}", cid, got);
    wake_media_waiter(st);
    co_return;
  }
  if (st.is_blocked_media && st.is_blocked_media(resp.data, "p2p_v1_inbound")) {
    log::warn(kV1Log, "[CONTENT-FILTER] Blocked inbound P2P v1 media {}", v1_short_cid(cid));
    wake_media_waiter(st);
    co_return;
  }
  // The job points into the event held by handle_media_v1_event, whose frame stays alive while
  // this store is awaited.
  const StoreJob job{st.shared->data_dir, &resp};
  co_await store_off_strand(st, &job);
  log::info(kV1Log, "Media {} stored: {} bytes (first responder wins)", cid, resp.data.size());
  NetworkHandle net = st.shared->network;
  // Spawned rather than awaited, so the waiter's wake-up and the page's event below do not wait
  // for the announcement.
  asio::co_spawn(net.executor(), announce_provider(net, cid), asio::detached);
  // Ends the retries for this CID; a later connection will not ask for it again.
  st.media_retry_attempts.erase(cid);
  wake_media_waiter(st);
  if (st.app) emit(*st.app, events::kMediaReady, cid);
}

bool is_infrastructure(NetworkTaskState& st, const PeerId& peer) {
  return snapshot(st.shared->relay_server_peers).contains(peer) ||
         snapshot(st.shared->hubra_peer_ids).contains(peer);
}

// A second timeout within the window shows a dead connection that still looks open.
void count_timeout(NetworkTaskState& st, const PeerId& peer) {
  // Relay and hubra nodes get no strikes, so media timeouts never close a connection to them here.
  if (is_infrastructure(st, peer)) return;
  // A storage peer's slow transfer is no dead connection; a desktop entry that no
  // announcement made a storage peer gets strikes like any other desktop.
  if (is_registered_storage_peer(*st.shared, peer)) {
    log::debug(
        kV1Log,
        "[RR-TIMEOUT] media timeout a infra {} — NO se cierra la conexión (transferencia lenta, no zombi)",
        short_peer_id(peer));
    return;
  }
  const TimePoint now = st.clock->now();
  // A new entry starts with 0 strikes at the present time, so a first timeout takes the in-window
  // branch and only raises the strike to 1. With timeouts at 0 s and 40 s, the second finds strike
  // 1 within 60 s and closes the connection. With timeouts at 0 s, 70 s and 100 s, the one at 70 s
  // starts a new window and the one at 100 s closes.
  auto it = st.media_timeout_strikes.try_emplace(peer, TimeoutStrike{0, now}).first;
  auto& strike = it->second;
  if (now - strike.since <= kMediaStrikeWindow) {
    if (strike.strike == 1) {
      log::warn(
          kV1Log,
          "[RR-TIMEOUT] Closing zombi connection to {} after 2 consecutive media timeouts in 60s window",
          short_peer_id(peer));
      st.swarm->disconnect_peer_id(peer);
      // Forgotten along with the connection, so the peer starts without strikes when it connects
      // again.
      st.media_timeout_strikes.erase(it);
      return;
    }
    strike.strike = 1;
  } else {
    // The old strike has expired, and this timeout counts as the first of a new window.
    strike = TimeoutStrike{1, now};
  }
  log::info(kV1Log,
            "[RR-TIMEOUT] First media timeout to {} — not closing yet (zombi confirmed only on second)",
            short_peer_id(peer));
}

// Does not touch media_retry_attempts, so callers may use it while iterating over that map.
void ask_media(NetworkTaskState& st, const PeerId& peer, const std::string& cid) {
  const auto id = st.behaviour.media->send_request(peer, core::MediaRequest{cid});
  st.pending_media_requests.insert_or_assign(id, cid);
}

// Takes the failed peer so that the next request goes to a different one. The entry in
// media_retry_attempts stays even when no request is sent, which lets a later connection pick the
// CID up again.
void retry_elsewhere(NetworkTaskState& st, const PeerId& failed, const std::string& cid) {
  if (already_stored(st, cid)) {
    st.media_retry_attempts.erase(cid);
    return;
  }
  // Creates the count at 0 on the first failure, so attempts is 1 for the first retry.
  auto& attempts = st.media_retry_attempts[cid];
  // Stops at the largest value, since wrapping to 0 would open a new round of retries and make the
  // index below wrong.
  if (attempts < UINT32_MAX) ++attempts;
  // Attempts 1 to 3 send a request; the fourth failure ends here.
  if (attempts > kMediaMaxRetries) return;
  const auto candidates = media_retry_candidates(st, failed);
  if (candidates.empty()) {
    log::warn(kV1Log, "[MEDIA-RETRY] No other peers to retry {} (will retry on reconnect)",
              v1_short_cid(cid));
    return;
  }
  // Walks through the candidates in turn: with two of them, attempts 1, 2 and 3 pick indexes 0, 1
  // and 0. The list is rebuilt on each failure, so an index need not mean the same peer as before.
  const PeerId& next = candidates[(attempts - 1) % candidates.size()];
  ask_media(st, next, cid);
  log::info(kV1Log, "[MEDIA-RETRY] Retrying {} from peer {} (attempt {})", v1_short_cid(cid),
            short_peer_id(next), attempts);
}

void on_v1_failure(const V1Events::OutboundFailure_& f, NetworkTaskState& st) {
  auto it = st.pending_media_requests.find(f.request_id);
  if (it == st.pending_media_requests.end()) return;
  const std::string cid = std::move(it->second);
  st.pending_media_requests.erase(it);
  log::warn(kV1Log, "Media request to {} failed for {}: {}", f.peer.to_base58(), v1_short_cid(cid),
            f.error.kind_name());
  wake_media_waiter(st);
  // Only a timeout hints at a dead connection; the other kinds of failure go straight to the
  // retry.
  if (f.error.kind == rr::OutboundFailure::Kind::timeout) count_timeout(st, f.peer);
  retry_elsewhere(st, f.peer, cid);
}

}  // namespace

std::vector<PeerId> media_retry_candidates(NetworkTaskState& st, const PeerId& failed) {
  const PeerIdSet relays = snapshot(st.shared->relay_server_peers);
  const PeerIdSet hubras = snapshot(st.shared->hubra_peer_ids);
  std::vector<PeerId> out;
  for (const auto& p : st.swarm->connected_peers())
    if (p != failed && !relays.contains(p) && !hubras.contains(p)) out.push_back(p);
  // The registry is consulted only when no ordinary peer is connected. What it can then add is in
  // effect a storage peer that is also a relay or hubra node, as others would be in the list
  // already.
  if (!out.empty()) return out;
  // The network task does not wait for the registry; if another holder has it, the result is the
  // same as having no candidates.
  auto reg = st.shared->vessa_registry->try_lock();
  if (!reg) return out;
  for (const auto& p : (*reg)->peers())
    if (core::vessa::counts_as_storage_peer(p) && p.peer_id != failed && st.swarm->is_connected(p.peer_id) &&
        std::find(out.begin(), out.end(), p.peer_id) == out.end())
      out.push_back(p.peer_id);
  return out;
}

void retry_failed_media_from(NetworkTaskState& st, const PeerId& peer) {
  // What arrived meanwhile, by whatever road, is not asked for again.
  std::erase_if(st.media_retry_attempts, [&](const auto& entry) { return already_stored(st, entry.first); });
  if (st.media_retry_attempts.empty()) return;
  log::info(kV1Log, "[MEDIA] Retrying {} failed media downloads from new peer {}",
            st.media_retry_attempts.size(), peer.to_base58());
  // The counts are left as they are: a CID that has used up its 3 retries is still asked for here,
  // but if this request fails too it goes to no further peer.
  for (const auto& [cid, attempts] : st.media_retry_attempts) ask_media(st, peer, cid);
}

// The event is taken by value so that the request, its reply channel and the response live in this
// coroutine's frame across the awaits. Requests and responses refresh the peer's timestamp;
// failures do not, as they are no sign of life.
Task<void> handle_media_v1_event(MediaV1Event event, NetworkTaskState& st) {
  if (auto* req = std::get_if<V1Events::Request_>(&event)) {
    st.shared->network.touch_timestamp(req->peer);
    const PeerId peer = req->peer;
    const std::string cid = req->request.cid;
    core::MediaResponse answer = co_await serve_media(peer, cid, st);
    (void)req->channel.sender.send(std::move(answer));
  } else if (auto* r = std::get_if<V1Events::Response_>(&event)) {
    st.shared->network.touch_timestamp(r->peer);
    co_await on_v1_response(*r, st);
  } else if (auto* f = std::get_if<V1Events::OutboundFailure_>(&event)) {
    on_v1_failure(*f, st);
  } else if (auto* i = std::get_if<V1Events::InboundFailure_>(&event)) {
    log::warn(kV1Log, "Media serve to {} failed: {}", i->peer.to_base58(), i->error.kind_name());
  }
  co_return;
}

}  // namespace qb::desktop
