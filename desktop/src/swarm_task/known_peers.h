// Upkeep of known_peers.txt from connection events: a peer met over a public direct
// connection is remembered once it has shown it belongs to the network, and a peer id whose
// address answered under another identity is forgotten. Both run off the event: the book
// is written on the blocking pool, or in place when the state has none.
#pragma once

#include <filesystem>
#include <string>

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

// Identify has this long to show the peer is a desktop or a hubra node.
inline constexpr Duration kPersistKnownPeerDelay = std::chrono::seconds(3);

// The book line for a peer: the remote address naming the peer exactly once, at its end.
std::string known_peer_line(std::string_view remote_address, const PeerId& peer);

// Waits kPersistKnownPeerDelay, then remembers the address unless the peer is a bootstrap
// server, or is neither a desktop nor a hubra node.
void persist_known_peer(NetworkTaskState& state, std::string remote_address, PeerId peer);

// Removes every line of `peer_id` from the book at `path`.
void purge_ghost_peer(NetworkTaskState& state, std::filesystem::path path, std::string peer_id);

}  // namespace qb::desktop
