// The page's pull of group histories from the listed hubra nodes (`sync_from_hubra`):
// every entry of hubra_nodes.txt is asked, one request after another, for every stored
// group's messages after the newest one held; what the hubra message check accepts and the
// store does not hold yet is stored. register_hubra_sync_commands gives the command's row
// its body; other rows are left alone. The command keeps no state and runs as one task on
// the shared runtime; store and list-file calls are short and made directly.
#pragma once

#include <vector>

#include "desktop/src/commands/dispatch.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

void register_hubra_sync_commands(std::vector<CommandRow>& table);

// The pull itself, with its limits on `clock`. `synced` counts the rows newly stored;
// `errors` holds one "{entry as listed}: {why}" line per failed request, in order. Fails
// with "Sin hubra nodes configurados" when the list has no entry (nothing is asked or
// read), and with the store's text when the groups cannot be listed.
Task<std::expected<HubraSyncResult, std::string>> sync_from_hubra_nodes(AppState& state, Clock& clock);

Task<CommandAnswer> sync_from_hubra(const CommandContext& ctx);

}  // namespace qb::desktop
