// The commands that bring media to the node and steer its downloads: opening media on demand, prefetching,
// HLS segment fetch, download control, the shared-media download from peers, and the lookups and listings of
// media.
#pragma once

#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

void register_fetch_commands(std::vector<CommandRow>& table);

}  // namespace qb::desktop
