// The executor of network commands: each command of the channel is carried out against the
// swarm and the task's pending maps in one call that never suspends and never waits on a
// lock; replies marked as immediate are sent before it returns.
#pragma once

#include "desktop/src/swarm_task/task_state.h"

namespace qb::desktop {

void handle_network_command(NetworkCommand cmd, NetworkTaskState& state);

// Options to dial one address: the peer its last component names (a circuit address names
// its target, not its relay), dialed only while not connected nor dialing; an address
// naming no peer is dialed always.
p2p::DialOpts dial_options_for(const Multiaddr& addr);

// A try-lock copy of a shared peer set: empty when another thread holds it.
PeerIdSet snapshot(const Cell<PeerIdSet>& set);
// Connected peers outside relay_server_peers and hubra_peer_ids.
std::vector<PeerId> user_peers(NetworkTaskState& state);

// DHT keys: "media:<cid>" and "grp-member:<group id>".
Bytes media_provider_key(std::string_view cid);
Bytes group_member_key(std::string_view group_id);

}  // namespace qb::desktop
