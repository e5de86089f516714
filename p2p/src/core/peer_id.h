// Node identities: Ed25519 key pairs (libsodium), public keys in libp2p's protobuf form,
// and peer ids (the multihash of the encoded public key: identity for short keys, SHA-256
// otherwise) with their base58 and CIDv1 text forms. Values; safe from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/src/encoding.h"
#include "base/src/result.h"

namespace qb::p2p {

// An Ed25519 public key; the only key type this stack verifies.
class PublicKey {
 public:
  static Result<PublicKey> from_raw(ByteSpan raw32);
  // The protobuf `PublicKey {Type = Ed25519, Data}` form; other key types are refused.
  static Result<PublicKey> from_protobuf(ByteSpan encoded);
  Bytes to_protobuf() const;
  const std::array<std::uint8_t, 32>& raw() const { return raw_; }
  bool verify(ByteSpan message, ByteSpan signature) const;
  auto operator<=>(const PublicKey&) const = default;

 private:
  std::array<std::uint8_t, 32> raw_{};
};

class PeerId {
 public:
  // A peer id from its multihash bytes (identity or sha2-256 multihash).
  static Result<PeerId> from_bytes(ByteSpan multihash);
  // Base58 multihash text ("12D3KooW...", "Qm...") or CIDv1 text with the libp2p-key codec.
  static Result<PeerId> parse(std::string_view text);
  static PeerId from_public_key(const PublicKey& key);

  const Bytes& to_bytes() const { return bytes_; }
  std::string to_base58() const { return base58_encode(bytes_); }
  // The public key itself when the id inlines it (identity multihash) in its canonical
  // encoding.
  std::optional<PublicKey> public_key() const;
  auto operator<=>(const PeerId&) const = default;

 private:
  Bytes bytes_;
};

// An Ed25519 signing key pair.
class Keypair {
 public:
  static Keypair generate();
  // From the 32-byte seed (secret scalar source).
  static Result<Keypair> from_seed(ByteSpan seed32);
  const PublicKey& public_key() const { return public_; }
  PeerId peer_id() const { return PeerId::from_public_key(public_); }
  Bytes sign(ByteSpan message) const;
  // The 32-byte seed the pair derives from (the secret half of the key files).
  std::array<std::uint8_t, 32> seed() const;

 private:
  std::array<std::uint8_t, 64> secret_{};
  PublicKey public_;
};

}  // namespace qb::p2p

template <>
struct std::hash<qb::p2p::PeerId> {
  std::size_t operator()(const qb::p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(id.to_bytes().data()), id.to_bytes().size()));
  }
};
