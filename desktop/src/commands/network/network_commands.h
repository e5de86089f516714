// The network commands of the settings pages: `get_network_status` (the shared status
// record with the hubra and mDNS endpoints worked out at call time), `get_node_info`,
// `get_network_stats`, `get_peers` and `get_nostr_status` (read-only views of this node and
// of what hubra nodes and the Nostr discovery reported), and the bootstrap and hubra lists
// with the volunteer setting (`connect_to_node`, `get_bootstrap_nodes`,
// `remove_bootstrap_node`, `add_hubra_node`, `get_hubra_nodes`, `remove_hubra_node`,
// `toggle_bootstrap_volunteer`). register_network_commands gives their rows of the command
// table their bodies; rows of other areas are left alone.
//
// The commands keep no state of their own and run as tasks on the shared runtime. Blocking
// locks are held only to copy; the list files are rewritten whole under their list-file lock
// through the one list writer, so no rewrite loses another writer's lines.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

void register_network_commands(std::vector<CommandRow>& table);

// The hubra endpoints of one status answer by endpoint key: status and peer id text.
using EndpointMap = std::map<std::string, std::pair<std::string, std::optional<std::string>>>;

// Merges one endpoint into `map`. The key is `text` without a trailing ":<digits>" (also
// ":" alone); an existing entry turns "ok" when `status` is "ok" and takes `peer_id` when
// it has none, and keeps everything else.
void split_host_port(EndpointMap& map, std::string_view text, std::string_view status,
                     std::optional<std::string> peer_id);

Task<CommandAnswer> get_network_status(const CommandContext& ctx);
Task<CommandAnswer> get_node_info(const CommandContext& ctx);
Task<CommandAnswer> get_network_stats(const CommandContext& ctx);
Task<CommandAnswer> get_peers(const CommandContext& ctx);
Task<CommandAnswer> get_nostr_status(const CommandContext& ctx);

// Dials a typed multiaddr, host or URL (TCP port 4001 when none is given) and, once the
// network task started the dial, records its label in bootstrap_nodes.txt; answers the label.
Task<CommandAnswer> connect_to_node(const CommandContext& ctx, std::string address);
Task<CommandAnswer> get_bootstrap_nodes(const CommandContext& ctx);
Task<CommandAnswer> remove_bootstrap_node(const CommandContext& ctx, std::string address);
Task<CommandAnswer> add_hubra_node(const CommandContext& ctx, std::string address);
Task<CommandAnswer> get_hubra_nodes(const CommandContext& ctx);
Task<CommandAnswer> remove_hubra_node(const CommandContext& ctx, std::string address);
Task<CommandAnswer> toggle_bootstrap_volunteer(const CommandContext& ctx, bool enabled);

}  // namespace qb::desktop
