// What the network task keeps between gossip events. Touched only by the network task.
#pragma once

namespace qb::desktop {

struct GossipState {};

}  // namespace qb::desktop
