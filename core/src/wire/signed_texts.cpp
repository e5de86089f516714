/*
 * Each function fills one fixed format, so the order of the fields and the colons between them are
 * part of what is signed: changing either makes signatures over the old text fail.
 */
#include "core/src/wire/signed_texts.h"

#include <fmt/format.h>

namespace qb::core {

std::string report_signed_text(const ContentReport& r, std::string_view reporter_peer_text) {
  return fmt::format("report:{}:{}:{}:{}", r.message_id, r.group_id, reporter_peer_text, r.timestamp);
}

std::string like_signed_text(const ContentLike& l, std::string_view voter_peer_text) {
  return fmt::format("like:{}:{}:{}:{}", l.message_id, l.group_id, voter_peer_text, l.timestamp);
}

std::string delete_media_signed_text(const DeleteMediaSignal& d, std::string_view sender_peer_text) {
  return fmt::format("delete_media:{}:{}:{}:{}", d.message_id, d.group_id, sender_peer_text, d.timestamp);
}

// No message id here, so three fields follow the kind word.
std::string delete_group_signed_text(const DeleteGroupSignal& d, std::string_view creator_peer_text) {
  return fmt::format("delete_group:{}:{}:{}", d.group_id, creator_peer_text, d.timestamp);
}

}  // namespace qb::core
