#include "desktop/src/swarm_task/peer_events.h"

namespace qb::desktop {

Task<void> handle_identify_event(const p2p::identify::Event&, NetworkTaskState&) { co_return; }
Task<void> handle_mdns_event(const p2p::mdns::Event&, NetworkTaskState&) { co_return; }
Task<void> handle_relay_event(const p2p::relay::ClientEvent&, NetworkTaskState&) { co_return; }
Task<void> handle_dcutr_event(const p2p::dcutr::Event&, NetworkTaskState&) { co_return; }
Task<void> handle_autonat_event(const p2p::autonat::Event&, NetworkTaskState&) { co_return; }
Task<void> handle_ping_event(const p2p::ping::Event&, NetworkTaskState&) { co_return; }

}  // namespace qb::desktop
