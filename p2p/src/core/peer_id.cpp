/*
 * Turns Ed25519 keys into peer ids and back, and reads ids from bytes or text. Text input is
 * decoded first and then passes through the same multihash checks as raw bytes, so both routes
 * accept the same set of ids. Going from key to id wraps the protobuf form in a multihash; the
 * reverse works only when the id carries the key inline, and re-encodes the key to confirm the
 * match. Key generation and signature checking first make sure libsodium is initialised.
 */
#include "p2p/src/core/peer_id.h"

#include <algorithm>
#include <sodium.h>

#include <cstring>

#include "base/src/proto.h"
#include "p2p/src/core/sodium.h"

namespace qb::p2p {
namespace {

constexpr std::uint64_t kKeyTypeEd25519 = 1;
constexpr std::uint8_t kIdentityCode = 0x00;
constexpr std::uint8_t kSha256Code = 0x12;
constexpr std::uint64_t kLibp2pKeyCodec = 0x72;
constexpr std::size_t kMaxInlineKey = 42;

// RFC 4648 base32, lower case, no padding (multibase 'b').
std::optional<Bytes> base32_decode(std::string_view text) {
  Bytes out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'a' && ch <= 'z')
      v = ch - 'a';
    else if (ch >= '2' && ch <= '7')
      v = ch - '2' + 26;
    else
      return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      // Drops the bits just emitted, so that the final check sees only the unused tail.
      buffer &= (1u << bits) - 1;
    }
  }
  // Five or more leftover bits mean a character that added nothing, and nonzero leftovers would
  // let several texts decode to the same bytes: "mf" is refused where "me" passes.
  if (bits >= 5 || buffer != 0) return std::nullopt;
  return out;
}

}  // namespace

void ensure_sodium() {
  // The static runs the initialisation once, even with concurrent first callers; sodium_init
  // returns 1 when it was already done, hence the test for >= 0.
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

Result<PublicKey> PublicKey::from_raw(ByteSpan raw32) {
  if (raw32.size() != 32) return fail("invalid Ed25519 public key length");
  PublicKey k;
  std::memcpy(k.raw_.data(), raw32.data(), 32);
  return k;
}

Result<PublicKey> PublicKey::from_protobuf(ByteSpan encoded) {
  proto::Reader r(encoded);
  std::optional<std::uint64_t> type;
  std::optional<Bytes> data;
  // Fields may come in any order, unknown ones are skipped and the last of a repeated field wins.
  // PublicKey equality therefore doesn't imply equal input bytes, which public_key() has to
  // account for.
  while (!r.done()) {
    auto key = r.key();
    if (!key) return fail("invalid public key protobuf: " + key.error().text());
    if (key->field == 1 && key->wire == proto::WireType::varint) {
      auto v = r.varint();
      if (!v) return fail("invalid public key protobuf");
      type = *v;
    } else if (key->field == 2 && key->wire == proto::WireType::length_delimited) {
      auto b = r.bytes();
      if (!b) return fail("invalid public key protobuf");
      data = std::move(*b);
    } else if (!r.skip(*key)) {
      return fail("invalid public key protobuf");
    }
  }
  if (!type || !data) return fail("invalid public key protobuf: missing field");
  if (*type != kKeyTypeEd25519) return fail("unsupported key type: " + std::to_string(*type));
  return from_raw(*data);
}

Bytes PublicKey::to_protobuf() const {
  Bytes out;
  proto::put_varint_field(out, 1, kKeyTypeEd25519);
  proto::put_bytes_field(out, 2, raw_);
  return out;
}

bool PublicKey::verify(ByteSpan message, ByteSpan signature) const {
  ensure_sodium();
  // libsodium takes the signature as a bare pointer, so a shorter span would be read past its end.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), raw_.data()) == 0;
}

Result<PeerId> PeerId::from_bytes(ByteSpan mh) {
  auto code = proto::read_varint(mh);
  if (!code) return fail("invalid peer id: bad multihash code");
  auto len = proto::read_varint(mh.subspan(code->second));
  if (!len) return fail("invalid peer id: bad multihash length");
  // One spelling per id: its text form must parse back to the same bytes.
  if (code->second != proto::varint_size(code->first) || len->second != proto::varint_size(len->first))
    return fail("invalid peer id: multihash varint is not minimal");
  std::size_t head = code->second + len->second;
  // The digest must fill the rest exactly, with no trailing bytes. An inlined Ed25519 id has 38
  // bytes: a head of 2 and a length of 36.
  if (len->first != mh.size() - head) return fail("invalid peer id: multihash length mismatch");
  if (code->first == kIdentityCode) {
    if (len->first > kMaxInlineKey) return fail("invalid peer id: identity multihash too long");
  } else if (code->first == kSha256Code) {
    if (len->first != 32) return fail("invalid peer id: sha2-256 digest must be 32 bytes");
  } else {
    return fail("invalid peer id: unsupported multihash code " + std::to_string(code->first));
  }
  PeerId id;
  id.bytes_.assign(mh.begin(), mh.end());
  return id;
}

Result<PeerId> PeerId::parse(std::string_view text) {
  if (text.empty()) return fail("invalid peer id: empty");
  // No clash with base58: an identity multihash starts with a zero byte, written "1", and a
  // SHA-256 one starts with "Qm".
  if (text.front() == 'b') {
    auto raw = base32_decode(text.substr(1));
    if (!raw) return fail("invalid peer id: bad base32 text");
    ByteSpan s(*raw);
    auto version = proto::read_varint(s);
    if (!version || version->first != 1) return fail("invalid peer id: not a CIDv1");
    s = s.subspan(version->second);
    auto codec = proto::read_varint(s);
    if (!codec || codec->first != kLibp2pKeyCodec)
      return fail("invalid peer id: CID codec is not libp2p-key");
    return from_bytes(s.subspan(codec->second));
  }
  auto raw = base58_decode(text);
  if (!raw) return fail("invalid peer id: bad base58 text");
  return from_bytes(*raw);
}

PeerId PeerId::from_public_key(const PublicKey& key) {
  Bytes encoded = key.to_protobuf();
  PeerId id;
  // An Ed25519 key encodes to 36 bytes (two tags, type, length, 32 key bytes), so it is inlined.
  if (encoded.size() <= kMaxInlineKey) {
    id.bytes_ = {kIdentityCode, static_cast<std::uint8_t>(encoded.size())};
    id.bytes_.insert(id.bytes_.end(), encoded.begin(), encoded.end());
  } else {
    id.bytes_ = {kSha256Code, 32};
    Bytes digest = sha256(encoded);
    id.bytes_.insert(id.bytes_.end(), digest.begin(), digest.end());
  }
  return id;
}

std::optional<PublicKey> PeerId::public_key() const {
  if (bytes_.size() < 2 || bytes_[0] != kIdentityCode) return std::nullopt;
  // The header is two bytes because inline lengths stay at or below 42, a one-byte varint.
  auto k = PublicKey::from_protobuf(ByteSpan(bytes_).subspan(2));
  // Only the key's own encoding names it: another spelling of the same key (fields
  // reordered, unknown fields) would give one key many ids.
  if (!k || from_public_key(*k) != *this) return std::nullopt;
  return *k;
}

Keypair Keypair::generate() {
  ensure_sodium();
  Keypair k;
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_keypair(pk.data(), k.secret_.data());
  // from_raw refuses only lengths other than 32, so the result always holds a key here.
  k.public_ = *PublicKey::from_raw(pk);
  return k;
}

Result<Keypair> Keypair::from_seed(ByteSpan seed32) {
  ensure_sodium();
  if (seed32.size() != crypto_sign_SEEDBYTES) return fail("invalid Ed25519 seed length");
  Keypair k;
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_seed_keypair(pk.data(), k.secret_.data(), seed32.data());
  k.public_ = *PublicKey::from_raw(pk);
  return k;
}

Bytes Keypair::sign(ByteSpan message) const {
  Bytes sig(crypto_sign_BYTES);
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

std::array<std::uint8_t, 32> Keypair::seed() const {
  std::array<std::uint8_t, 32> out{};
  // libsodium's 64-byte secret key is the seed followed by the public key, so the first half fed
  // to from_seed restores the pair.
  std::copy_n(secret_.begin(), out.size(), out.begin());
  return out;
}

}  // namespace qb::p2p
