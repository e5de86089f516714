/*
 * Filters a pulled page message by message: a single bad field drops the whole message, and the
 * rest of the page is kept.
 */
#include "core/src/hubra/message_check.h"

#include <algorithm>

#include "base/src/encoding.h"

namespace qb::core::hubra {

namespace {

// Empty passes because a message may carry no media.
bool hubra_empty_or_cid(std::string_view cid) { return cid.empty() || is_cid(cid); }

}  // namespace

// An empty asked group id refuses everything, so it cannot match messages that lack a group.
bool is_acceptable_hubra_message(const ChatMessage& m, std::string_view asked_group_id) {
  if (m.id.empty() || asked_group_id.empty() || m.group_id != asked_group_id) return false;
  if (!hubra_empty_or_cid(m.media_cid) || !hubra_empty_or_cid(m.thumb_cid) ||
      !hubra_empty_or_cid(m.hls_init_cid))
    return false;
  return std::all_of(m.hls_segment_cids.begin(), m.hls_segment_cids.end(),
                     [](const std::string& cid) { return hubra_empty_or_cid(cid); });
}

std::vector<ChatMessage> keep_acceptable_hubra_messages(std::vector<ChatMessage> messages,
                                                        std::string_view asked_group_id) {
  std::erase_if(messages,
                [&](const ChatMessage& m) { return !is_acceptable_hubra_message(m, asked_group_id); });
  return messages;
}

}  // namespace qb::core::hubra
