/*
 * Derives message ids, checks a configuration and names publish errors. validate stops at the
 * first rule broken and returns its text, so a config with two mistakes reports just one.
 */
#include "p2p/src/gossipsub/config.h"

namespace qb::p2p::gossipsub {

MessageId default_message_id(const Message& m) {
  MessageId id = m.source ? m.source->to_bytes() : Bytes{};
  // A missing sequence number counts as 0, so unnumbered messages of one author share an id.
  // Number 12 adds the two characters "12", not a binary value.
  auto seq = std::to_string(m.sequence_number.value_or(0));
  id.insert(id.end(), seq.begin(), seq.end());
  return id;
}

MessageId data_sha256_message_id(const Message& m) { return to_bytes(sha256_hex(m.data)); }

std::expected<void, std::string> Config::validate() const {
  if (protocols.empty()) return std::unexpected("no protocol ids");
  if (!(mesh_n_low <= mesh_n && mesh_n <= mesh_n_high))
    return std::unexpected("mesh degrees must satisfy low <= target <= high");
  // With mesh_n 6 and mesh_n_low 5, a minimum of 3 passes (3 <= 5, 6 <= 6) and 4 fails, since 8 >
  // 6.
  if (mesh_outbound_min > mesh_n_low || mesh_outbound_min * 2 > mesh_n)
    return std::unexpected("minimum outbound peers must be at most low and at most half the target");
  if (history_gossip > history_length || history_length == 0)
    return std::unexpected("gossiped windows must not exceed the windows kept");
  if (heartbeat_interval <= Duration::zero()) return std::unexpected("heartbeat interval must be positive");
  if (max_transmit_size < 64) return std::unexpected("maximum transmit size is too small");
  if (authenticity == Authenticity::anonymous && validation_mode == ValidationMode::strict)
    return std::unexpected("anonymous messages cannot pass strict validation");
  return {};
}

std::string PublishError::text() const {
  switch (kind) {
    case Kind::duplicate:
      return "Duplicate";
    case Kind::insufficient_peers:
      return "InsufficientPeers";
    case Kind::message_too_large:
      return "MessageTooLarge";
  }
  return "Unknown";
}

}  // namespace qb::p2p::gossipsub
