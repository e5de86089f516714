// The message commands: `send_message` posts a text message into a group, `get_messages`
// and `get_messages_before` page through a group's messages newest first (keyset paging on
// (timestamp, id)), `get_group_media` lists a group's media messages. register_message_commands
// gives their rows of the command table their bodies; rows of other areas are left alone.
// The commands keep no state of their own; they run as tasks on the shared runtime, call the
// store synchronously and never hold a lock across a wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

void register_message_commands(std::vector<CommandRow>& table);

// Stores a new message of this node (a fresh id, the current whole second), hands its
// envelope to the network without waiting and to every known hubra node in the background,
// and answers its MessageView. Fails only with the store's error text, before anything is
// published.
Task<CommandAnswer> send_message(const CommandContext& ctx, std::string group_id, std::string text,
                                 std::optional<std::string> reply_to_id);

// The newest `limit` (default 50) messages of the group, oldest first. An unknown group
// gives an empty list.
Task<CommandAnswer> get_messages(const CommandContext& ctx, std::string group_id,
                                 std::optional<std::uint64_t> limit);

// The newest `limit` (default 50) messages strictly older than (before_timestamp,
// before_id), oldest first; an absent id matches no message of that second.
Task<CommandAnswer> get_messages_before(const CommandContext& ctx, std::string group_id,
                                        std::int64_t before_timestamp, std::optional<std::string> before_id,
                                        std::optional<std::uint64_t> limit);

// Every message of the group that carries media, oldest first; no bound.
Task<CommandAnswer> get_group_media(const CommandContext& ctx, std::string group_id);

}  // namespace qb::desktop
