// The node's identity: one Ed25519 key pair derived from a 12-word BIP39 phrase, kept in
// the data directory as identity.key (libp2p private-key record) and identity.mnemonic
// (the phrase). Functions are safe from any thread; callers serialise changes of one
// data directory (start-up, then the identity commands).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core {

struct NodeIdentity {
  std::string mnemonic;  // empty when the identity came from a key file alone
  std::filesystem::path data_dir;
  p2p::Keypair keypair;
  bool is_new = false;  // true only when this load generated the identity
};

inline constexpr const char* kIdentityKeyFile = "identity.key";
inline constexpr const char* kIdentityMnemonicFile = "identity.mnemonic";

// The key pair of a BIP39 phrase: the first 32 bytes of its seed (empty pass phrase).
Result<p2p::Keypair> keypair_from_mnemonic(std::string_view phrase);

// Loads the identity of `data_dir`, deriving it from the phrase when there is one, else
// from the key file, else generating a new phrase and writing both files.
Result<NodeIdentity> load_or_create_identity(const std::filesystem::path& data_dir);

// The phrase as the user typed it, trimmed, lower-cased and with one space between its
// words; an error when it does not hold 12, 15, 18 or 24 words. Checks no word.
Result<std::string> normalize_seed_phrase(std::string_view typed);

struct RestoredIdentity {
  std::string mnemonic;  // the normalised phrase
  p2p::Keypair keypair;
};
// Replaces both identity files with the identity of a phrase the user typed.
Result<RestoredIdentity> restore_identity_from_phrase(const std::filesystem::path& data_dir,
                                                      std::string_view typed);

p2p::PeerId peer_id_of_keypair(const NodeIdentity& identity);

// True when `signature` is a valid Ed25519 signature of `message` by the key that `peer`
// inlines; false for anything else (hashed ids, other key types, malformed input).
bool verify_peer_signature(const p2p::PeerId& peer, ByteSpan message, ByteSpan signature);

// The identity.key record: 0x08 0x01 0x12 0x40, the 32-byte secret and the 32-byte public key.
Bytes encode_identity_key(const p2p::Keypair& keypair);
Result<p2p::Keypair> decode_identity_key(ByteSpan record);

}  // namespace qb::core
