/*
 * Binds the group rows of the command table to the typed functions that run them, and shortens
 * group ids for log lines without splitting a character.
 */
#include "desktop/src/commands/groups/group_commands.h"

#include <string>

#include "desktop/src/commands/groups/group_creation.h"
#include "desktop/src/commands/groups/group_deletion.h"
#include "desktop/src/commands/groups/group_membership.h"
#include "desktop/src/commands/groups/group_replication.h"

namespace qb::desktop {

// The result is a view into `group_id` and must not outlive it. For "abcé" followed by more text
// and 4 bytes, the cut lands on the second byte of "é", moves back to 3 and gives "abc".
std::string_view group_log_id(std::string_view group_id, std::size_t bytes) {
  // This return also guarantees that index `cut` lies inside the id below.
  if (group_id.size() <= bytes) return group_id;
  std::size_t cut = bytes;
  // A cut inside a multi-byte character moves back to where that character starts.
  while (cut > 0 && (static_cast<unsigned char>(group_id[cut]) & 0xC0) == 0x80) --cut;
  return group_id.substr(0, cut);
}

// Each type list must match its row's arguments in number and order.
void register_group_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    if (row.name == "create_new_group")
      row.body = typed_body<std::string, std::string, std::vector<std::string>>(create_new_group);
    else if (row.name == "list_groups")
      row.body = typed_body<>(list_groups);
    else if (row.name == "switch_group")
      row.body = typed_body<std::string>(switch_group);
    else if (row.name == "leave_group")
      row.body = typed_body<std::string>(leave_group);
    else if (row.name == "get_group_members_count")
      row.body = typed_body<std::string>(get_group_members_count);
    else if (row.name == "delete_group")
      row.body = typed_body<std::string>(delete_group);
    else if (row.name == "get_group_replication")
      row.body = typed_body<std::string>(get_group_replication);
  }
}

}  // namespace qb::desktop
