// The moderation commands: `like_message` and `report_message` let the local user weigh in
// on a message with its own current score in the group as the weight, store the act, sign
// it and announce it to the group; a report that brings the message's weighted sum to its
// threshold tombstones it here. `get_messages_moderation` gives each listed message's likes,
// reports, tombstone and the user's own acts. A node either likes or reports a message,
// never both, and each at most once. register_moderation_commands gives their rows of the
// command table their bodies. The commands keep no state, run as tasks on the shared
// runtime and call the store synchronously.
#pragma once

#include <string>
#include <vector>

#include "desktop/src/commands/dispatch.h"

namespace qb::desktop {

void register_moderation_commands(std::vector<CommandRow>& table);

// Answers the message's weighted like sum after the like (0.0 when it cannot be read).
// Refusals, with nothing stored or sent: "Ya diste like a este mensaje" (also when another
// like of this node raced in first), "No puedes dar like a un mensaje que reportaste",
// "Keypair error: {}", or the store's text when the insert fails. An encoding failure
// answers the encoder's text with the like already stored and nothing sent. Whether the
// message exists, or is the node's own, is not checked.
Task<CommandAnswer> like_message(const CommandContext& ctx, std::string message_id, std::string group_id);

// Answers null. Refusals, with nothing stored or sent: "Ya reportaste este mensaje" (also
// for a raced duplicate), "No puedes reportar un mensaje al que diste like", "Keypair
// error: {}", or the store's text when the insert fails. After the insert the tombstone rule
// runs with the report's timestamp; an encoding failure then answers the encoder's text with
// the report (and any tombstone) kept and nothing sent. The reason may be empty and is not
// signed.
Task<CommandAnswer> report_message(const CommandContext& ctx, std::string message_id, std::string group_id,
                                   std::string reason);

// An object with one member per distinct listed id: that message's moderation state in the
// group, zeros and false for an id nothing is stored for. Fails with the store's text (for
// instance past the engine's limit on bound parameters), never with part of the answer.
Task<CommandAnswer> get_messages_moderation(const CommandContext& ctx, std::vector<std::string> message_ids,
                                            std::string group_id);

}  // namespace qb::desktop
