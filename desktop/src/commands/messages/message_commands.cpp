/*
 * Binds the handlers for sending and reading messages to the rows that carry their names. The
 * template arguments of typed_body list each handler's parameters after the context, in order, so
 * a changed signature must be changed here too.
 */
#include "desktop/src/commands/messages/message_commands.h"

namespace qb::desktop {

void register_message_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    if (row.name == "send_message")
      row.body = typed_body<std::string, std::string, std::optional<std::string>>(send_message);
    else if (row.name == "get_messages")
      row.body = typed_body<std::string, std::optional<std::uint64_t>>(get_messages);
    else if (row.name == "get_messages_before")
      row.body =
          typed_body<std::string, std::int64_t, std::optional<std::string>, std::optional<std::uint64_t>>(
              get_messages_before);
    else if (row.name == "get_group_media")
      row.body = typed_body<std::string>(get_group_media);
  }
}

}  // namespace qb::desktop
