// The network task's intake of gossip: every message on a subscribed topic is a
// GossipEnvelope whose type selects its payload, which goes to the reaction for that record
// (chat messages, group records and deletion signals, moderation records); subscription
// notices are only logged. Bad input (an undecodable envelope or payload, an unknown type)
// is logged and dropped. Called only on the network task; it never waits.
#pragma once

#include "desktop/src/swarm_task/gossip_context.h"
#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

Task<void> handle_gossip_event(const p2p::gossipsub::Event& event, NetworkTaskState& state);

// The part of the network task's state that the gossip reactions may touch, for one event.
GossipContext gossip_context(NetworkTaskState& state);

// Decodes one received gossip message and hands its payload to its reaction.
void take_gossip_message(const p2p::gossipsub::event::Message& event, GossipContext& ctx);

}  // namespace qb::desktop
