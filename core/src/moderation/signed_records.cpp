/*
 * Rebuilds the exact text an author signs and checks the signature against the peer id given as
 * the author.
 */
#include "core/src/moderation/signed_records.h"

#include <fmt/format.h>

#include "core/src/identity/identity.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core::moderation {

std::string moderation_signing_text(std::string_view kind, std::string_view message_id,
                                    std::string_view group_id, std::string_view author_peer_text,
                                    std::int64_t timestamp) {
  // Every byte is signed, so a change of order or separator invalidates existing signatures;
  // "like", "m1", "g1", "P" and 5 give "like:m1:g1:P:5".
  return fmt::format("{}:{}:{}:{}:{}", kind, message_id, group_id, author_peer_text, timestamp);
}

bool verify_colon_signed_message(ByteSpan author_peer_id, ByteSpan signature, std::string_view kind,
                                 std::string_view message_id, std::string_view group_id,
                                 std::int64_t timestamp) {
  if (signature.empty()) return false;
  auto peer = p2p::PeerId::from_bytes(author_peer_id);
  if (!peer) return false;
  // The author text is derived from the same bytes that supply the key, so the two cannot
  // disagree.
  const std::string text = moderation_signing_text(kind, message_id, group_id, peer->to_base58(), timestamp);
  return verify_peer_signature(*peer, as_bytes(text), signature);
}

}  // namespace qb::core::moderation
