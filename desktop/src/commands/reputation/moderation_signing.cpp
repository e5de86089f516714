/*
 * Signs text with the node's identity key and publishes likes and reports to their group's topic.
 * The key is decoded from the state's bytes for each signature, so no decoded key is kept between
 * calls. The announcing half passes the record on as it is given, so a caller signs first and
 * announces after.
 */
#include "desktop/src/commands/reputation/moderation_signing.h"

#include <fmt/format.h>

#include "core/src/identity/identity.h"
#include "core/src/node/behaviour.h"
#include "core/src/wire/gossip.h"
#include "desktop/src/state/app_state.h"

namespace qb::desktop {

namespace moderation_signing {
namespace {

// R needs a group_id, which picks the topic. An encoding failure returns before the publish, so
// nothing goes out.
template <class R>
std::expected<void, std::string> announce(const AppState& state, core::EnvelopeType type, const R& record,
                                          std::int64_t timestamp) {
  auto envelope = core::encode_gossip(type, record, state.local_peer_id.to_bytes(), timestamp);
  if (!envelope) return std::unexpected(envelope.error().text());
  state.network.publish_to_network(core::group_topic(record.group_id), std::move(*envelope));
  return {};
}

}  // namespace
}  // namespace moderation_signing

// Both failures start with the same prefix, so a caller can hand the text on unchanged.
std::expected<Bytes, std::string> sign_with_node_key(const AppState& state, std::string_view text) {
  if (!state.identity_key_bytes) return std::unexpected(std::string("Keypair error: no identity key"));
  auto keypair = core::decode_identity_key(*state.identity_key_bytes);
  if (!keypair) return std::unexpected(fmt::format("Keypair error: {}", keypair.error().text()));
  // Ed25519 signing over a decoded key has no failure of its own.
  return keypair->sign(as_bytes(text));
}

std::expected<void, std::string> announce_to_group(const AppState& state, const core::ContentLike& like) {
  return moderation_signing::announce(state, core::EnvelopeType::ContentLike, like, like.timestamp);
}

std::expected<void, std::string> announce_to_group(const AppState& state, const core::ContentReport& report) {
  return moderation_signing::announce(state, core::EnvelopeType::ContentReport, report, report.timestamp);
}

}  // namespace qb::desktop
