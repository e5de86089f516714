// The hubra role's commands of the page: `toggle_hubra` switches the role (following and
// storing every directory group while it is on), `set_hubra_max_storage` and
// `get_hubra_max_storage` keep the storage allowance in megabytes. register_hubra_role_commands
// gives their rows of the command table their bodies and leaves the other hubra rows alone.
// Each command runs as one task on the shared runtime and calls the store directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

inline constexpr const char* kHubraRoleLog = "quillbeam_desktop::commands::hubra";
inline constexpr std::uint64_t kDefaultHubraMaxStorageMb = 1024;

void register_hubra_role_commands(std::vector<CommandRow>& table);

Task<CommandAnswer> toggle_hubra(const CommandContext& ctx, bool enabled);
Task<CommandAnswer> set_hubra_max_storage(const CommandContext& ctx, std::uint64_t max_mb);
Task<CommandAnswer> get_hubra_max_storage(const CommandContext& ctx);

// Decimal digits with at most one leading "+", within 64 bits; none otherwise.
std::optional<std::uint64_t> parse_max_storage_mb(std::string_view text);

}  // namespace qb::desktop
