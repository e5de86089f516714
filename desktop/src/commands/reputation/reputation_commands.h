// The reputation commands: a peer's score and posting tier in a group, its global score and what the node
// knows of it. register_reputation_commands gives their rows of the command table their bodies; rows of
// other areas are left alone. The commands keep no state of their own; they run as tasks on the shared
// runtime, call the store synchronously and never hold a lock across a wait. Only get_group_reputation
// writes (the node's own reputation row when it is missing); none emits an event.
#pragma once

#include <string>
#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

void register_reputation_commands(std::vector<CommandRow>& table);

// The node's own GroupReputation in the group: its live score and the posting tier that follows. Creates
// the node's reputation row there (at 0.5) when it has none. Fails only on its arguments.
Task<CommandAnswer> get_group_reputation(const CommandContext& ctx, std::string group_id);

// The PeerReputation of a peer (base58 text) in a group, from the likes and reports its messages received,
// its media count and the first-seen time the settings hold for it; no recovery. Fails with
// "Invalid PeerId: {}" when the text does not read as a peer id.
Task<CommandAnswer> get_peer_reputation(const CommandContext& ctx, std::string peer_id, std::string group_id);

// The peer's stored global score as a JSON number, keyed by the text as given; 0.5 when there is none.
Task<CommandAnswer> get_global_score(const CommandContext& ctx, std::string peer_id);

// The PeerLookup of a peer: the name of its newest stored message, its global score and whether it is
// connected now. Fails with "PeerID invalido: {}" when the text does not read as a peer id; every other
// failure gives a default.
Task<CommandAnswer> lookup_peer(const CommandContext& ctx, std::string peer_id);

}  // namespace qb::desktop
