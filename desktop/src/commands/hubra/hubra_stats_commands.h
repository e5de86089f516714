// The page's hubra view: this node in its hubra role (`get_hubra_stats`) and the live hubra
// nodes of the network with the network-wide totals their gossip statistics give
// (`get_hubra_network`). Neither changes any state; a failed read gives an empty or zero
// value, never an error. register_hubra_stats_commands gives their rows their bodies; other
// rows are left alone. Each runs as one task on the shared runtime and holds at most one
// lock at a time, never across a wait.
#pragma once

#include <vector>

#include "desktop/src/commands/dispatch.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

void register_hubra_stats_commands(std::vector<CommandRow>& table);

HubraStats collect_hubra_stats(AppState& state);
// `now` is read on the network handle's clock, the clock the statistics are stamped on.
Task<HubraNetworkInfo> collect_hubra_network(AppState& state);

Task<CommandAnswer> get_hubra_stats(const CommandContext& ctx);
Task<CommandAnswer> get_hubra_network(const CommandContext& ctx);

}  // namespace qb::desktop
