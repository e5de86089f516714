// The notices that tell storage-role peers about a file this node has just posted, so that
// they keep a copy: one detached task per chosen peer, up to four attempts on the network
// handle's clock. Safe from any coroutine of the shared runtime.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/network_handle.h"

namespace qb::desktop {

// The waits before the second, third and fourth attempt, each from the end of the last.
inline constexpr std::array<Duration, 3> kStorageNoticeRetryWaits{
    std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10)};

// Sends the notice of `cid` to `peer` until it is accepted or four attempts have failed (a
// refusal, a dropped answer, a failed send or no answer within 6 s); an acceptance after
// the first attempt is logged.
Task<void> notify_storage_peer(NetworkHandle network, PeerId peer, std::string cid, std::uint64_t size,
                               std::string mime);

// Adds the file to the node's own media (once per CID) and starts the notice of every
// storage peer of the registry that should hold it, in the registry's candidate order.
// Nothing for an empty CID or size.
Task<void> announce_to_storage_peers(AppState& state, std::string cid, std::string mime, std::uint64_t size);

}  // namespace qb::desktop
