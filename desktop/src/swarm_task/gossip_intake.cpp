#include "desktop/src/swarm_task/gossip_intake.h"

namespace qb::desktop {

Task<void> handle_gossip_event(const p2p::gossipsub::Event&, NetworkTaskState&) { co_return; }

}  // namespace qb::desktop
