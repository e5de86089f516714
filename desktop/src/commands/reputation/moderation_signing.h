// What likes and reports share on their way out: the node's signature over the record's
// signing text, and the announcement of the signed record to the group's members. Called
// from the moderation commands' tasks; stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/src/encoding.h"
#include "core/src/wire/records.h"

namespace qb::desktop {

struct AppState;

// The node's Ed25519 signature over `text` with the identity key the state holds.
// "Keypair error: {}" when that key is missing or does not decode.
std::expected<Bytes, std::string> sign_with_node_key(const AppState& state, std::string_view text);

// Wraps the record in a gossip envelope from this node, stamped with the record's own
// timestamp, and hands it to the network for the group's topic without waiting (a full or
// closed channel loses it). Fails only when an encoding fails, with the encoder's text.
std::expected<void, std::string> announce_to_group(const AppState& state, const core::ContentLike& like);
std::expected<void, std::string> announce_to_group(const AppState& state, const core::ContentReport& report);

}  // namespace qb::desktop
