// The application-wide commands of the system area: `get_app_version`, which answers the
// build id, and `restart_app`, which has the window host start the program anew (the
// dispatcher runs it at once on the host's thread, never through the runtime);
// `check_latest_version` (version_check.h), `export_logs`, which copies the current log
// file into the Downloads folder, `get_config_value`, which reads one setting, and
// `reveal_in_explorer`, which opens a folder or shows a file in the file manager. Start-up
// fills these bodies into its copy of the command table before building the Dispatcher;
// the bodies keep no state and are safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/commands/dispatch.h"
#include "desktop/src/host/app_handle.h"

namespace qb::desktop {

// Gives the rows of the system area in `table` their bodies; rows of other areas are left
// alone, and a table without these rows is left as it is.
void register_system_commands(std::vector<CommandRow>& table);

// Asks the host to restart the program: it schedules the restart and returns, and the
// process is replaced moments later. Without an application handle that can restart, the
// host's error text and nothing else happens.
std::expected<void, std::string> restart_application(const std::shared_ptr<AppHandle>& app);

// What `reveal_in_explorer` opens: the canonical path and whether it is a folder.
struct RevealTarget {
  std::filesystem::path path;
  bool folder = false;
};
// Only an existing absolute path, canonicalised; anything else is refused with
// "Ruta no encontrada: {}" and the path as given.
std::expected<RevealTarget, std::string> reveal_target(std::string_view path);

Task<CommandAnswer> check_latest_version(const CommandContext& ctx);
Task<CommandAnswer> export_logs(const CommandContext& ctx);
Task<CommandAnswer> get_config_value(const CommandContext& ctx, std::string key);
Task<CommandAnswer> reveal_in_explorer(const CommandContext& ctx, std::string path);

}  // namespace qb::desktop
