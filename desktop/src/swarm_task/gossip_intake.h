// The network task's reactions to gossip: chat messages, group records and deletion
// signals, moderation records and network statistics that arrive on subscribed topics.
#pragma once

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

Task<void> handle_gossip_event(const p2p::gossipsub::Event& event, NetworkTaskState& state);

}  // namespace qb::desktop
