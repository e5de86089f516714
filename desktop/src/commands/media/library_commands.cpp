/*
 * Binds the library handlers to rows that already exist in the command table, matching by name. It
 * adds no rows, so a name missing from the table leaves its command unbound without any error.
 */
#include "desktop/src/commands/media/library_commands.h"

#include <string>
#include <vector>

namespace qb::desktop {

void register_library_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    // The types given to typed_body repeat the handler's parameters after the context, in the same
    // order; a changed signature has to be changed here too.
    if (row.name == "get_media_storage_breakdown")
      row.body = typed_body<>(get_media_storage_breakdown);
    else if (row.name == "get_health_data")
      row.body = typed_body<>(get_health_data);
    else if (row.name == "delete_media")
      row.body = typed_body<std::string, std::string>(delete_media);
    else if (row.name == "delete_group_media")
      row.body = typed_body<std::string>(delete_group_media);
    else if (row.name == "delete_all_media")
      row.body = typed_body<>(delete_all_media);
    else if (row.name == "save_media_to_disk")
      row.body = typed_body<std::string, std::string>(save_media_to_disk);
    else if (row.name == "share_media_to_groups")
      row.body = typed_body<std::string, std::vector<std::string>>(share_media_to_groups);
  }
}

}  // namespace qb::desktop
