// The commands that steer downloads the node does not hold yet: bringing one CID into the
// shared files (download_by_cid, with its detached walk over the connected peers), a seek
// inside a running download, and cancelling one or all downloads. None waits for a
// download; each records its request in the AppState cells the download scheduler reads,
// or puts it on the scheduler's queues. Coroutines of the shared runtime; the seek filter's
// map is process-wide behind its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/src/runtime.h"
#include "desktop/src/commands/dispatch.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

// A seek goes to the scheduler only when it moves this far from the last one forwarded.
inline constexpr std::uint64_t kSeekForwardThreshold = 5'242'880;
inline constexpr std::uint64_t kSeekBackwardThreshold = 52'428'800;

inline constexpr const char* kNoConnectedPeers = "No hay peers conectados";

// Walks `peers` in order asking each for the CID's metadata; the first that reports a
// non-empty file is the source. A large file becomes a scheduler job with the source as
// hint, a small one a whole-file request to every peer; either way the CID is recorded as
// a shared file named by itself. With no source: a warning and share-download-error.
Task<void> fetch_shared_media_from_peer(std::string cid, std::vector<PeerId> peers, NetworkHandle network,
                                        std::shared_ptr<core::SqliteStore> store,
                                        std::shared_ptr<AppHandle> app);

Task<CommandAnswer> download_by_cid(const CommandContext& ctx, std::string cid);
Task<CommandAnswer> seek_media_download(const CommandContext& ctx, std::string cid,
                                        std::uint64_t byte_offset);
Task<CommandAnswer> cancel_media_download(const CommandContext& ctx, std::string cid);
Task<CommandAnswer> cancel_all_media_downloads(const CommandContext& ctx);

}  // namespace qb::desktop
