// What the storage role asks of the network, as callables built on a network handle: the
// content fetcher streams one CID from peers over the chunked media protocol into a file
// the caller names, the shard lister pages through a peer's shard, and three item futures
// ask one question each for the replication and health tasks. Every callable owns its
// clone of the handle and may be called from any task; calls share nothing but the handle.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/src/guarded.h"
#include "core/src/vessa/ingest.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/network_handle.h"

namespace qb::desktop {

using core::vessa::FetchedContent;
using core::vessa::FetchOutcome;
using core::vessa::FetchTarget;
inline constexpr std::uint32_t kFetchChunkLength = core::vessa::kFetchChunkLength;
using core::vessa::kMaxFetchSize;

// `blocking` runs the file writes; it must outlive every call.
Task<FetchOutcome> fetch_cid_from_peer(const NetworkHandle& handle, asio::thread_pool& blocking, PeerId peer,
                                       std::string cid, FetchTarget target);
// Asks the hint first, then the connected peers without a role, in the network task's
// order; the first success wins, else the last candidate's error. `self` is never asked.
Task<FetchOutcome> fetch_cid_from_peers(const NetworkHandle& handle, asio::thread_pool& blocking,
                                        std::string cid, std::optional<PeerId> hint, FetchTarget target,
                                        std::optional<PeerId> self = std::nullopt);

using VessaContentFetcher = std::shared_ptr<
    const std::function<Task<FetchOutcome>(std::string cid, std::optional<PeerId> hint, FetchTarget)>>;
VessaContentFetcher make_vessa_content_fetcher(NetworkHandle handle, asio::thread_pool& blocking,
                                               std::optional<PeerId> self = std::nullopt);

// ---- What the ingest tells the rest of the application.

// Emits "vessa-fragment-stored" {"cid", "size"} to the page; a failed emit is ignored.
std::function<void(const std::string& cid, std::uint64_t size)> make_fragment_stored_emitter(
    std::shared_ptr<AppHandle> app);
// Signs an attestation of the CID with `key` and offers it to the network task for `peer`
// without waiting: a full or closed command channel drops it silently.
std::function<void(const std::string& cid, const PeerId& peer)> make_attestation_emitter(
    std::shared_ptr<const p2p::Keypair> key, NetworkHandle handle);
// A base58 peer id; none for anything else.
std::optional<PeerId> parse_peer_id(std::string_view text);

using ShardListing = std::expected<std::vector<std::string>, std::string>;
using VessaShardLister = std::shared_ptr<
    const std::function<Task<ShardListing>(PeerId peer, std::string prefix, std::uint8_t bits)>>;
VessaShardLister make_vessa_shard_lister(NetworkHandle handle);

// ---- Item futures of the replication and health tasks. None fails: a failure of the
// network side is part of the outcome.

struct HasCidsOutcome {
  std::vector<std::string> batch;
  PeerId peer;
  std::optional<std::vector<bool>> held;  // one flag per CID of the batch
};
Task<HasCidsOutcome> probe_peer_has_cids(NetworkHandle handle, PeerId peer, std::vector<std::string> batch);

struct PushItem {
  std::string cid;
  std::string mime;
  PeerId peer;
  std::uint64_t size = 0;
};
enum class PushResult : std::uint8_t { refused = 0, accepted = 1, paused = 2 };
struct PushOutcome {
  std::string cid;
  PeerId peer;
  PushResult result = PushResult::refused;
};
using LastPushMap = Guarded<std::map<std::string, TimePoint>>;
// Skipped while the Unix-millisecond pause deadline lies ahead; otherwise stamps the CID's
// last push, then announces the piece.
Task<PushOutcome> notify_peer_of_piece(NetworkHandle handle,
                                       std::shared_ptr<std::atomic<std::uint64_t>> pause_until_ms,
                                       std::shared_ptr<LastPushMap> last_push, PushItem item);

struct ProvidersOutcome {
  std::string cid;
  PeerSet providers;
};
Task<ProvidersOutcome> lookup_cid_providers(NetworkHandle handle, std::string cid);

}  // namespace qb::desktop
