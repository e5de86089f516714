#include "desktop/src/commands/command_registry.h"

#include "desktop/src/commands/groups/group_commands.h"
#include "desktop/src/commands/groups/join_commands.h"
#include "desktop/src/commands/messages/message_commands.h"
#include "desktop/src/commands/system/system_commands.h"

namespace qb::desktop {

std::vector<CommandRow> application_command_table() {
  std::vector<CommandRow> table = command_table();
  register_group_commands(table);
  register_join_commands(table);
  register_message_commands(table);
  register_system_commands(table);
  return table;
}

}  // namespace qb::desktop
