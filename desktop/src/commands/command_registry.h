// The application's command table: the fixed rows of command_table() with the body of
// every area that has one. Built once at start-up, before the dispatcher, and never
// changed afterwards.
#pragma once

#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

std::vector<CommandRow> application_command_table();

}  // namespace qb::desktop
