/*
 * Starts the download of a shared CID and steers downloads by seeking and cancelling. When the
 * file is not on disk, the command answers as soon as a background task is started; that task
 * looks for a peer and picks the route by size, so a CID that no peer has is reported by an event,
 * not by the answer. Seeks are judged against a record shared by the whole process, and small
 * moves are dropped. Cancelling sets shared state and returns without waiting for a download to
 * stop.
 */
#include "desktop/src/commands/media/fetch_control.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "base/src/encoding.h"
#include "base/src/guarded.h"
#include "base/src/log.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/commands/media/fetch_sequence.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace {

constexpr const char* kFetchControlLog = "quillbeam_desktop::commands::media";
constexpr const char* kControlNoState = "application state not available";

// The offset of the last seek forwarded for each CID, for the life of the process: a seek
// is judged against the last one the scheduler was given, whatever became of the download.
Guarded<std::map<std::string, std::uint64_t>>& last_seek_offsets() {
  // Built on the first call, once even if several threads arrive together; access to the map then
  // goes through its guard.
  static Guarded<std::map<std::string, std::uint64_t>> offsets;
  return offsets;
}

}  // namespace

// The parameters are taken by value because the task outlives the command that spawned it, so its
// frame must own them.
Task<void> fetch_shared_media_from_peer(std::string cid, std::vector<PeerId> peers, NetworkHandle network,
                                        std::shared_ptr<core::SqliteStore> store,
                                        std::shared_ptr<AppHandle> app) {
  const std::string short_cid = fetch_log_cid(cid);
  std::optional<PeerId> source;
  std::uint64_t size = 0;
  // Peers are asked one after another, and the first to report a size above 0 becomes the source;
  // a failed request or a size of 0 moves on to the next.
  for (const PeerId& peer : peers) {
    auto meta = co_await network.request_media_meta(peer, cid);
    if (!meta || meta->size == 0) continue;
    source = peer;
    size = meta->size;
    break;
  }
  if (!source) {
    log::warn(kFetchControlLog, "[SHARE] No peer has CID {}", short_cid);
    if (app) emit(*app, events::kShareDownloadError, cid);
    co_return;
  }
  // A size equal to the threshold still takes the small route. The large route queues the CID with
  // the peer found above, while the small one asks without naming a peer.
  if (size > kFetchSizeThreshold) {
    log::info(kFetchControlLog, "[SHARE] Peer {} has large CID {} ({} bytes), enqueuing V2",
              source->to_base58(), short_cid, size);
    std::vector<std::string> one{cid};
    network.enqueue_media_downloads(*source, std::move(one));
  } else {
    log::info(kFetchControlLog, "[SHARE] Peer {} has small CID {} ({} bytes), V1 atomic", source->to_base58(),
              short_cid, size);
    // This request is awaited, so on this route the row below is written after it has ended.
    co_await network.request_media_from_all(cid);
  }
  // Recorded at once: the row stands for the request, whether or not the file arrives.
  // The size is a 64-bit count the store keeps signed; no real file reaches the bound.
  const auto stored_size = static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX));
  (void)store->upsert_shared_file(cid, cid, "", stored_size, "");
}

Task<CommandAnswer> download_by_cid(const CommandContext& ctx, std::string cid) {
  if (!ctx.state || !ctx.state->store) co_return std::unexpected(std::string(kControlNoState));
  const AppState& state = *ctx.state;
  // Text that is not a CID gets the same "null" as a success, and nothing is looked up or fetched.
  if (!is_cid(cid)) co_return JsonText{"null"};
  const MediaPlace place = media_place(*state.store, state.data_dir, cid);
  // A file already on disk needs no peer: its row is written and the command ends. A size that
  // cannot be read is stored as 0.
  if (core::media::media_file_exists(state.data_dir, place.root, cid, place.hint)) {
    const std::string mime = core::media::read_media_mime(state.data_dir, place.root, cid, place.hint);
    const auto size = core::media::media_file_size(state.data_dir, place.root, cid, place.hint);
    const auto stored_size =
        size ? static_cast<std::int64_t>(std::min<std::uint64_t>(*size, INT64_MAX)) : std::int64_t{0};
    (void)state.store->upsert_shared_file(cid, cid, mime, stored_size, "");
    co_return JsonText{"null"};
  }
  std::vector<PeerId> peers = co_await state.network.connected_peers();
  // Having no peers at all is known here and becomes the command's error.
  if (peers.empty()) co_return std::unexpected(std::string(kNoConnectedPeers));

  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The lambda is no coroutine itself: it passes its captures by value to the task, which
  // therefore does not depend on the lambda or on ctx staying alive.
  spawn_logged(ex, "[SHARE]",
               [cid, peers = std::move(peers), network = state.network, store = state.store,
                app = ctx.app]() { return fetch_shared_media_from_peer(cid, peers, network, store, app); });
  co_return JsonText{"null"};
}

Task<CommandAnswer> seek_media_download(const CommandContext& ctx, std::string cid,
                                        std::uint64_t byte_offset) {
  if (!ctx.state) co_return std::unexpected(std::string(kControlNoState));
  // Judging and recording happen under one lock, so two seeks for a CID cannot both be measured
  // against the same last offset.
  const bool accepted = last_seek_offsets().with([&](std::map<std::string, std::uint64_t>& offsets) {
    const auto it = offsets.find(cid);
    const std::uint64_t last = it == offsets.end() ? 0 : it->second;
    // The comparison comes first because the subtraction is unsigned: with last 500 and an offset
    // of 400 it would wrap to a huge number and pass as a forward jump.
    const bool forward = byte_offset > last && byte_offset - last > kSeekForwardThreshold;
    // Held at 0 for the same reason; while `last` is below the threshold, no offset is small
    // enough to count as a backward seek.
    const std::uint64_t back_bound = last < kSeekBackwardThreshold ? 0 : last - kSeekBackwardThreshold;
    const bool backward = byte_offset < back_bound;
    // If both thresholds were 100 and last were 500, offsets from 400 to 600 would be refused, and
    // 399 and 601 accepted.
    if (!forward && !backward) return false;
    log::info(kFetchControlLog, "[CMD] seek_media_download: cid={} byte_offset={} (accepted, last={})",
              fetch_log_cid(cid), byte_offset, last);
    // A refused seek leaves the record alone, so small steps add up: in that example 560 is
    // refused, and 601 after it is still measured from 500 and accepted.
    offsets[cid] = byte_offset;
    return true;
  });
  // Sent after the lock is released. A refused seek answers "null" as well, so the page cannot
  // tell the two apart.
  if (accepted) ctx.state->network.request_seek(std::move(cid), byte_offset);
  co_return JsonText{"null"};
}

Task<CommandAnswer> cancel_media_download(const CommandContext& ctx, std::string cid) {
  if (!ctx.state) co_return std::unexpected(std::string(kControlNoState));
  // The CID is marked whether or not it is being downloaded.
  ctx.state->cancelled_downloads->with([&](TextSet& cancelled) { cancelled.insert(std::move(cid)); });
  co_return JsonText{"null"};
}

Task<CommandAnswer> cancel_all_media_downloads(const CommandContext& ctx) {
  if (!ctx.state) co_return std::unexpected(std::string(kControlNoState));
  // One flag stands for all downloads, and the value it had before is not used; the set of single
  // cancelled CIDs is left as it is.
  ctx.state->cancel_all_downloads->exchange(true);
  co_return JsonText{"null"};
}

}  // namespace qb::desktop
