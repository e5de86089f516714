// The one check of the messages a hubra node answers with, applied by every pull from a
// hubra node before anything is stored: a hubra answer must not plant rows in other groups
// or name media under paths that are not content ids. Pure functions; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "core/src/wire/records.h"

namespace qb::core::hubra {

// True when the message has a non-empty id, belongs to `asked_group_id`, and every
// non-empty media, thumbnail, HLS-init and HLS-segment CID it names is 64 lower-case hex.
bool is_acceptable_hubra_message(const ChatMessage& message, std::string_view asked_group_id);

// The acceptable messages of a page, in their order.
std::vector<ChatMessage> keep_acceptable_hubra_messages(std::vector<ChatMessage> messages,
                                                        std::string_view asked_group_id);

}  // namespace qb::core::hubra
