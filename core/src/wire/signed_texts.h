// The texts that likes, reports and the two delete signals are signed over: a kind word, the
// target ids, the signer's peer id in text form (base58) and the decimal timestamp, joined
// by colons. Senders sign these bytes and receivers verify against them, so both sides must
// build them here. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/src/wire/records.h"

namespace qb::core {

// "report:{message_id}:{group_id}:{reporter}:{timestamp}"
std::string report_signed_text(const ContentReport& r, std::string_view reporter_peer_text);
// "like:{message_id}:{group_id}:{voter}:{timestamp}"
std::string like_signed_text(const ContentLike& l, std::string_view voter_peer_text);
// "delete_media:{message_id}:{group_id}:{sender}:{timestamp}"; the media CID is not part of it.
std::string delete_media_signed_text(const DeleteMediaSignal& d, std::string_view sender_peer_text);
// "delete_group:{group_id}:{creator}:{timestamp}"
std::string delete_group_signed_text(const DeleteGroupSignal& d, std::string_view creator_peer_text);

}  // namespace qb::core
