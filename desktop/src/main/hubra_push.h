// The hand-over of a message the user has just sent to every known hubra node, beside its
// gossip publication: the sending commands start one `hubra_push_task` per published
// message and do not wait for it. One attempt per node, in turn, each bounded by 10 s; no
// retry and no result. Runs on the caller's runtime; its limits run on the given Clock.
#pragma once

#include <memory>

#include "base/src/clock.h"
#include "base/src/encoding.h"
#include "base/src/runtime.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

inline constexpr Duration kHubraPushLimit = std::chrono::seconds(10);

// POSTs `envelope` (the encoded GossipEnvelope, exactly the published bytes) to
// "{base}/push-message" of every address in a copy of `live_hubra_addresses`. Logs INFO
// "[HUBRA-PUSH] Message pushed to {}" for a 2xx answer; at DEBUG "[HUBRA-PUSH] {} returned
// {}" for another status and "[HUBRA-PUSH] Failed to push to {}: {}" for a failed request.
// With no known node it does nothing at all.
Task<void> hubra_push_task(std::shared_ptr<AppState> state, Clock& clock, Bytes envelope);

}  // namespace qb::desktop
