// What the network task keeps between identify events. Touched only by the network task.
#pragma once

namespace qb::desktop {

struct IdentifyState {};

}  // namespace qb::desktop
