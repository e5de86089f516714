// The network task's reaction to a chat message from gossip: the checks that tie it to its
// signed author and its group's topic, the store write, the ingest feed, the media search
// and the "new-message" event. Called only on the network task.
#pragma once

#include "desktop/src/swarm_task/gossip_context.h"

namespace qb::desktop {

// Takes in `chat`, which arrived in `gossip`. Dropped with a WARN line, storing and
// emitting nothing, when its id or group id is empty, when it arrived on another topic than
// its group's, when its sender is not the gossip's signed author, or when it would replace
// a stored message of another sender. Otherwise stored, offered to the ingest feed, handed
// to the media search and emitted once as "new-message".
void on_chat_message(const core::ChatMessage& chat, const p2p::gossipsub::Message& gossip,
                     GossipContext& ctx);

}  // namespace qb::desktop
