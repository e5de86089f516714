// The signature check of likes and reports: each is signed by its author over the text
// "<kind>:<message id>:<group id>:<author peer id text>:<timestamp>", so a receiver can
// tell who made it while the score and a report's reason travel unsigned. Pure functions;
// safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/encoding.h"

namespace qb::core::moderation {

inline constexpr std::string_view kLikeKind = "like";
inline constexpr std::string_view kReportKind = "report";

// The fields joined by single colons without escaping; the timestamp in decimal.
std::string moderation_signing_text(std::string_view kind, std::string_view message_id,
                                    std::string_view group_id, std::string_view author_peer_text,
                                    std::int64_t timestamp);

// True only when `signature` is the author's Ed25519 signature over the signing text built
// from these fields and the author's peer id text. False for an empty signature (without any
// key work), author bytes that are not a peer id, and a peer id that does not carry its key.
bool verify_colon_signed_message(ByteSpan author_peer_id, ByteSpan signature, std::string_view kind,
                                 std::string_view message_id, std::string_view group_id,
                                 std::int64_t timestamp);

}  // namespace qb::core::moderation
