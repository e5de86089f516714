/*
 * Gives the moderation rows of the command table their bodies and answers the page's query about a
 * batch of messages. Rows are matched by name, and the types listed for each must follow the
 * command's parameters after the context, in the same order. The query makes one store call for
 * the whole batch, seen from this node's own peer id, then turns the result into the page's record
 * type and JSON.
 */
#include "desktop/src/commands/reputation/moderation_commands.h"

#include <unordered_map>

#include "base/src/json_writer.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop {

void register_moderation_commands(std::vector<CommandRow>& table) {
  for (auto& row : table) {
    if (row.name == "like_message")
      row.body = typed_body<std::string, std::string>(like_message);
    else if (row.name == "report_message")
      row.body = typed_body<std::string, std::string, std::string>(report_message);
    else if (row.name == "get_messages_moderation")
      row.body = typed_body<std::vector<std::string>, std::string>(get_messages_moderation);
  }
}

Task<CommandAnswer> get_messages_moderation(const CommandContext& ctx, std::vector<std::string> message_ids,
                                            std::string group_id) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));

  // Likes and reports name their author by the peer id's text form.
  const std::string own = state->local_peer_id.to_base58();
  auto summary = state->store->compute_message_moderation(group_id, message_ids, own);
  if (!summary) co_return std::unexpected(summary.error().text());

  // The core record and the page record share a name but are separate types, so a field added to
  // one reaches the page only when it is copied here too.
  std::unordered_map<std::string, ModerationInfo> out;
  out.reserve(summary->size());
  for (const auto& entry : *summary) {
    const core::ModerationInfo& m = entry.second;
    out.emplace(entry.first, ModerationInfo{
                                 .like_count = m.like_count,
                                 .report_count = m.report_count,
                                 .weighted_sum = m.weighted_sum,
                                 .is_tombstoned = m.is_tombstoned,
                                 .user_liked = m.user_liked,
                                 .user_reported = m.user_reported,
                                 .weighted_like_sum = m.weighted_like_sum,
                             });
  }
  co_return to_json(out);
}

}  // namespace qb::desktop
