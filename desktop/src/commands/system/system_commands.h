// The application-wide commands of the system area: `get_app_version`, which answers the
// build id, and `restart_app`, which has the window host start the program anew (the
// dispatcher runs it at once on the host's thread, never through the runtime). Start-up
// fills these bodies into its copy of the command table before building the Dispatcher;
// the bodies keep no state and are safe from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "desktop/src/commands/dispatch.h"
#include "desktop/src/host/app_handle.h"

namespace qb::desktop {

// Gives the rows `get_app_version` and `restart_app` of `table` their bodies; rows of
// other areas are left alone, and a table without these rows is left as it is.
void register_system_commands(std::vector<CommandRow>& table);

// Asks the host to restart the program: it schedules the restart and returns, and the
// process is replaced moments later. Without an application handle that can restart, the
// host's error text and nothing else happens.
std::expected<void, std::string> restart_application(const std::shared_ptr<AppHandle>& app);

}  // namespace qb::desktop
