/*
 * Records a newly posted file among the node's own media, then spreads word of it to the storage
 * peers chosen for its CID. announce_to_storage_peers copies the peer list, picks the candidates
 * and spawns one detached notify_storage_peer for each, so it returns without waiting for an
 * answer. Those tasks take their arguments by value and retry independently of each other.
 */
#include "desktop/src/commands/media/upload_notify.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>
#include <vector>

#include "base/src/log.h"
#include "core/src/vessa/registry.h"

namespace qb::desktop {

namespace {
constexpr const char* kUploadNotifyLog = "quillbeam_desktop::commands::media";
}

Task<void> notify_storage_peer(NetworkHandle network, PeerId peer, std::string cid, std::uint64_t size,
                               std::string mime) {
  for (std::size_t attempt = 0; attempt <= kStorageNoticeRetryWaits.size(); ++attempt) {
    // The index trails the attempt by one: attempt 0 goes out at once, attempt 1 first sleeps 2 s.
    if (attempt > 0) co_await network.clock().sleep_for(kStorageNoticeRetryWaits[attempt - 1]);
    // Fresh copies for each attempt, because the call consumes them and a retry needs the
    // originals.
    PeerId to = peer;
    std::string about = cid;
    std::string type = mime;
    const bool accepted =
        co_await network.notify_vessa(std::move(to), std::move(about), std::move(type), size);
    if (!accepted) continue;
    if (attempt > 0)
      log::info(kUploadNotifyLog, "[VESSA-NOTIFY] aviso de {} aceptado en reintento {}", cid.substr(0, 16),
                attempt);
    co_return;
  }
}

Task<void> announce_to_storage_peers(AppState& state, std::string cid, std::string mime, std::uint64_t size) {
  std::vector<core::vessa::VessaPeer> peers;
  {
    auto registry = co_await state.vessa_registry->lock();
    peers = registry->peers();
  }
  Clock& clock = state.network.clock();
  const std::int64_t now_unix = clock.unix_seconds();
  if (cid.empty() || size == 0) co_return;
  state.own_media->with([&](std::vector<OwnMediaEntry>& own) {
    // This return leaves only the lambda: a CID already listed is not added again, but its peers
    // are still notified.
    for (const auto& e : own)
      if (e.cid == cid) return;
    own.push_back(OwnMediaEntry{.cid = cid, .mime = mime, .size = size, .needs_backup = true});
  });
  // An upload has contacted nobody yet: no peer is held back by a recent contact.
  const core::vessa::VessaRegistry::ContactTimes no_contacts;
  std::vector<core::vessa::VessaPeer> chosen = core::vessa::VessaRegistry::candidates_for_cid(
      cid, peers, no_contacts, clock.now(), now_unix < 0 ? 0 : static_cast<std::uint64_t>(now_unix));
  auto ex = co_await asio::this_coro::executor;
  for (const auto& peer : chosen)
    asio::co_spawn(ex, notify_storage_peer(state.network, peer.peer_id, cid, size, mime), asio::detached);
}

}  // namespace qb::desktop
