// The storage role's commands of the page: the role switch and its configuration
// (`toggle_vessa`, `get_vessa_config_cmd`, `set_vessa_capacity_gb`), occupancy and backup
// (`get_vessa_stats`, `get_backup_queue`, `check_vessa_availability`), the role's folder
// (`get_vessa_path_cmd`, `set_vessa_path`, `reset_vessa_path`, `migrate_vessa`) and the
// listings (`get_vessa_peers`, `get_attestations_for`). register_vessa_commands gives their
// rows of the command table their bodies. Each command runs as one task on the shared
// runtime, calls the store directly and holds a lock only to copy or change one value.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/src/storage/sqlite_store.h"
#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

inline constexpr const char* kVessaCommandsLog = "quillbeam_desktop::commands::vessa";

void register_vessa_commands(std::vector<CommandRow>& table);

Task<CommandAnswer> toggle_vessa(const CommandContext& ctx, bool enabled);
Task<CommandAnswer> get_vessa_config_cmd(const CommandContext& ctx);
// "capacity_gb must be 0 (ilimitado) o en [10, 10000]" for any other value.
Task<CommandAnswer> set_vessa_capacity_gb(const CommandContext& ctx, std::uint32_t capacity_gb);

Task<CommandAnswer> get_vessa_stats(const CommandContext& ctx);
Task<CommandAnswer> get_backup_queue(const CommandContext& ctx);
// CID to the number of live storage peers known or found to hold it; never fails.
Task<CommandAnswer> check_vessa_availability(const CommandContext& ctx, std::vector<std::string> cids);

Task<CommandAnswer> get_vessa_path_cmd(const CommandContext& ctx);
Task<CommandAnswer> set_vessa_path(const CommandContext& ctx, std::string path);
Task<CommandAnswer> reset_vessa_path(const CommandContext& ctx);
Task<CommandAnswer> migrate_vessa(const CommandContext& ctx);

Task<CommandAnswer> get_vessa_peers(const CommandContext& ctx);
Task<CommandAnswer> get_attestations_for(const CommandContext& ctx, std::string cid);

// The setting that names a folder still in use because it holds fragments that have not
// been moved to the folder the settings describe.
inline constexpr std::string_view kVessaMigrateFrom = "vessa:migrate_from";

// Whether `root` holds a fragment file (a CID-named file in one of its shard folders).
bool holds_fragment_files(const std::filesystem::path& root);

// The root start-up makes current: the recorded folder still in use while it holds
// fragments, else `described` (the recorded folder is then forgotten).
std::filesystem::path vessa_root_at_start(const core::SqliteStore& store,
                                          const std::filesystem::path& described);

}  // namespace qb::desktop
