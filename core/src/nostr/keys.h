// The node's Nostr key: a secp256k1 key pair made from the identity phrase by NIP-06 (the
// BIP39 seed with an empty pass phrase, then the BIP32 path m/44'/1237'/<account>'/0/0), and
// BIP-340 Schnorr signatures made and checked with it. The secret stays in memory only and
// is wiped when the value goes. Values are immutable once made; every function is safe from
// any thread.
#pragma once

#include <secp256k1_extrakeys.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/encoding.h"
#include "base/src/result.h"

namespace qb::core::nostr {

using Key32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;

class NostrKeys {
 public:
  // The key of account `account` of a BIP39 phrase (checked words and checksum, NFKD
  // normalised). An error names what is wrong with the phrase.
  static Result<NostrKeys> from_phrase(std::string_view phrase, std::uint32_t account = 0);
  // The key pair of a 32-byte secret; an error for a secret outside the curve's order.
  static Result<NostrKeys> from_secret(ByteSpan secret);

  NostrKeys(const NostrKeys&);
  NostrKeys& operator=(const NostrKeys&);
  ~NostrKeys();

  // The 32-byte x-only public key, and as 64 lower-case hex digits (an event's pubkey).
  const Key32& public_key() const { return public_; }
  std::string public_key_hex() const;
  // The secret, for the test vectors; nothing else reads it.
  const Key32& secret_key() const { return secret_; }

  // The BIP-340 signature of a 32-byte message, with fresh auxiliary randomness from the
  // system's source.
  Signature64 sign(const Key32& message) const;

 private:
  NostrKeys() = default;
  Key32 secret_{};
  Key32 public_{};
  // The library's key pair (secret and public point), kept to sign without recomputing
  // the point.
  secp256k1_keypair keypair_{};
};

// Whether `signature` (64 bytes) is a valid BIP-340 signature of the 32-byte `message` by
// the x-only key `public_key` (32 bytes); false for malformed input of any kind.
bool verify_schnorr(ByteSpan public_key, ByteSpan message, ByteSpan signature);

}  // namespace qb::core::nostr
