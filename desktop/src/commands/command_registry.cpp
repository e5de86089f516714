/*
 * Joins the fixed command rows with the code that runs them. The rows of command_table() carry
 * names and argument specs but empty bodies; a copy of them goes through one register function per
 * area, and the finished table is returned for the dispatcher. A row still without a body
 * afterwards can be found by name but is answered as not found.
 */
#include "desktop/src/commands/command_registry.h"

#include "desktop/src/commands/albums/album_commands.h"
#include "desktop/src/commands/groups/group_commands.h"
#include "desktop/src/commands/hubra/hubra_role_commands.h"
#include "desktop/src/commands/groups/join_commands.h"
#include "desktop/src/commands/hubra/hubra_stats_commands.h"
#include "desktop/src/commands/hubra/hubra_sync_commands.h"
#include "desktop/src/commands/identity/identity_commands.h"
#include "desktop/src/commands/media/fetch_commands.h"
#include "desktop/src/commands/media/library_commands.h"
#include "desktop/src/commands/media/upload_commands.h"
#include "desktop/src/commands/messages/message_commands.h"
#include "desktop/src/commands/network/network_commands.h"
#include "desktop/src/commands/reputation/moderation_commands.h"
#include "desktop/src/commands/reputation/reputation_commands.h"
#include "desktop/src/commands/storage/storage_commands.h"
#include "desktop/src/commands/system/system_commands.h"
#include "desktop/src/commands/vessa/vessa_commands.h"
#include "desktop/src/content_filter/filter_commands.h"

namespace qb::desktop {

std::vector<CommandRow> application_command_table() {
  // This must be a copy: command_table() returns a reference to one shared constant table, which
  // keeps its empty bodies.
  std::vector<CommandRow> table = command_table();
  register_group_commands(table);
  register_join_commands(table);
  register_message_commands(table);
  register_system_commands(table);
  register_reputation_commands(table);
  register_moderation_commands(table);
  register_content_filter_commands(table);
  register_upload_commands(table);
  register_fetch_commands(table);
  register_library_commands(table);
  register_album_commands(table);
  register_identity_commands(table);
  register_network_commands(table);
  register_storage_commands(table);
  register_hubra_sync_commands(table);
  register_hubra_stats_commands(table);
  register_vessa_commands(table);
  register_hubra_role_commands(table);
  // The dispatcher hands out pointers to rows of its table, so the vector must outlive every
  // running call and must not grow or be reordered meanwhile.
  return table;
}

}  // namespace qb::desktop
