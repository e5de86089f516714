// Gives the rows of the commands of a group's life on this node: create, list, switch, leave, member count,
// deletion and replication status their bodies; rows of other areas are left alone.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

// The log target of the group commands and the tasks they start.
inline constexpr const char* kGroupCommandsLog = "quillbeam_desktop::commands";

void register_group_commands(std::vector<CommandRow>& table);

// The first `bytes` bytes of a group id (all of it when shorter), cut back to a character
// boundary: how log lines show a group.
std::string_view group_log_id(std::string_view group_id, std::size_t bytes);

}  // namespace qb::desktop
