// The read-only media lookups of the page: one stored medium's bytes (get_media), which
// CIDs have a file here (get_media_sources), the media server's port, the groups a medium
// was posted in, locally and as the hubra nodes report it (get_media_groups), and the
// gallery media count per group (get_media_group_counts). Nothing is kept between calls;
// get_media_groups alone touches the network, with one GET to each hubra node in turn.
// Coroutines of the shared runtime; the store is read directly.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/runtime.h"
#include "desktop/src/commands/dispatch.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

inline constexpr const char* kMediaNotLocal = "Media no disponible localmente";

// The hubra base addresses to ask about media, in order: the lines of
// <data_dir>/hubra_nodes.txt, then the known nodes' API addresses, each normalised as
// every hubra request is, and each base once (the first to name it stays). Entries that
// name no host are left out.
std::vector<std::string> media_lookup_bases(const std::filesystem::path& data_dir,
                                            const std::vector<HubraNodeView>& known);

Task<CommandAnswer> get_media(const CommandContext& ctx, std::string cid);
Task<CommandAnswer> get_media_sources(const CommandContext& ctx, std::vector<std::string> cids);
Task<CommandAnswer> get_media_server_port(const CommandContext& ctx);
Task<CommandAnswer> get_media_groups(const CommandContext& ctx, std::string cid);
Task<CommandAnswer> get_media_group_counts(const CommandContext& ctx);

}  // namespace qb::desktop
