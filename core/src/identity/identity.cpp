/*
 * Turns a BIP39 phrase or a stored key record into the node's Ed25519 key pair and keeps both on
 * disk. Every path that starts from a phrase goes through keypair_from_mnemonic, so a generated,
 * loaded or restored phrase yields its key in the same way. Loading tries the phrase file, then
 * the key file, and generates a phrase only when it finds neither. Generating and restoring finish
 * with save_identity, and they hand out the identity only after both writes have succeeded.
 */
#include "core/src/identity/identity.h"

#include <fmt/format.h>
#include <sodium.h>

#include "base/src/atomic_file.h"
#include "base/src/log.h"
#include "base/src/proto.h"
#include "core/src/identity/mnemonic.h"

namespace qb::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kIdentityLog = "quillbeam::identity";

Error caused(const char* context, const std::string& cause) {
  return Error(fmt::format("{}: {}", context, cause));
}

// The whitespace set is spelled out, so the result does not depend on the locale. Text that is all
// whitespace gives an empty string.
std::string trim(std::string_view s) {
  auto space = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Both files hold the secret: written whole under a temporary name, owner-only.
Result<void> write_secret(const fs::path& path, ByteSpan data) {
  return replace_file_atomic(path, data, TempName::part, 0600);
}

// The key goes first and the phrase is written only once the key is on disk. The prefix of the
// error tells which of the two writes failed.
Result<void> save_identity(const fs::path& data_dir, const p2p::Keypair& keypair, std::string_view phrase) {
  Bytes key = encode_identity_key(keypair);
  auto k = write_secret(data_dir / kIdentityKeyFile, key);
  // Wiped before the result is looked at, so the early return on a failed write leaves no secret
  // in this buffer either.
  sodium_memzero(key.data(), key.size());
  if (!k) return std::unexpected(caused("Failed to save identity key", k.error().message));
  if (auto m = write_secret(data_dir / kIdentityMnemonicFile, as_bytes(phrase)); !m) {
    return std::unexpected(caused("Failed to save identity mnemonic", m.error().message));
  }
  return {};
}

}  // namespace

// The secret field is the 32-byte seed followed by the 32-byte public key. With two bytes for the
// type field and two for the tag and length of the data field, the record is 4 + 64 = 68 bytes
// long.
Bytes encode_identity_key(const p2p::Keypair& keypair) {
  auto seed = keypair.seed();
  Bytes secret(seed.begin(), seed.end());
  const auto& pub = keypair.public_key().raw();
  secret.insert(secret.end(), pub.begin(), pub.end());
  Bytes out;
  proto::put_varint_field(out, 1, 1);
  proto::put_bytes_field(out, 2, secret);
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(secret.data(), secret.size());
  return out;
}

// Accepts the fields in any order, skips unknown ones and lets a repeated field override the
// earlier one. The type and the length are checked after the loop, so a missing field is caught
// there as well.
Result<p2p::Keypair> decode_identity_key(ByteSpan record) {
  proto::Reader r(record);
  std::uint64_t type = 0;
  Bytes data;
  while (!r.done()) {
    auto k = r.key();
    if (!k) return fail(k.error().text());
    if (k->field == 1) {
      if (!proto::expect_wire(*k, proto::WireType::varint)) return fail("bad key type field");
      auto v = r.varint();
      if (!v) return fail(v.error().text());
      type = *v;
    } else if (k->field == 2) {
      if (!proto::expect_wire(*k, proto::WireType::length_delimited)) return fail("bad key data field");
      auto v = r.bytes();
      if (!v) return fail(v.error().text());
      data = std::move(*v);
    } else if (auto s = r.skip(*k); !s) {
      return fail(s.error().text());
    }
  }
  // A record without field 1 still has the initial 0 here and is refused as an unsupported type.
  if (type != 1) return fail(fmt::format("unsupported key type {}", type));
  if (data.size() != 64) {
    sodium_memzero(data.data(), data.size());
    return fail("Ed25519 key data must be 64 bytes");
  }
  // Only the first 32 bytes make the pair; the other 32 are compared with the public key derived
  // from them, which exposes a record whose halves do not match. The test of `pair` comes first
  // because a failed derivation has no public key to read.
  auto pair = p2p::Keypair::from_seed(ByteSpan(data).first(32));
  const bool matches =
      pair && std::equal(pair->public_key().raw().begin(), pair->public_key().raw().end(), data.begin() + 32);
  // The comparison above needs these bytes, so they are wiped after it but before either error can
  // return.
  sodium_memzero(data.data(), data.size());
  if (!pair) return std::unexpected(pair.error());
  if (!matches) return fail("public key does not belong to the secret key");
  return pair;
}

// The steps must stay in this order: the word lookup and the seed both work on the exact bytes of
// the normalised phrase. Deriving a seed would succeed for any text, so the entropy check is what
// rejects a mistyped word or a bad checksum. The entropy itself is not used, because the seed
// comes from the phrase text.
Result<p2p::Keypair> keypair_from_mnemonic(std::string_view phrase) {
  auto normalised = bip39::nfkd(phrase);
  if (!normalised) return fail(fmt::format("Invalid mnemonic: {}", normalised.error().message));
  if (auto e = bip39::entropy_from_mnemonic(*normalised); !e) {
    return fail(fmt::format("Invalid mnemonic: {}", e.error().message));
  }
  auto seed = bip39::seed_from_mnemonic(*normalised);
  auto pair = p2p::Keypair::from_seed(ByteSpan(seed).first(32));
  sodium_memzero(seed.data(), seed.size());
  sodium_memzero(normalised->data(), normalised->size());
  return pair;
}

Result<NodeIdentity> load_or_create_identity(const fs::path& data_dir) {
  const fs::path key_path = data_dir / kIdentityKeyFile;
  const fs::path phrase_path = data_dir / kIdentityMnemonicFile;
  std::error_code ec;

  if (fs::exists(phrase_path, ec)) {
    auto text = read_file(phrase_path);
    if (!text) return std::unexpected(caused("Failed to read identity mnemonic", text.error().message));
    // The word splitter parts words only at spaces, so a line break left at the end of the file
    // would stick to the last word and make it unknown.
    std::string phrase = trim(to_string(*text));
    sodium_memzero(text->data(), text->size());
    auto pair = keypair_from_mnemonic(phrase);
    if (!pair) {
      // Never replace a working key because its phrase file is damaged: say so instead.
      if (fs::exists(key_path, ec)) {
        return std::unexpected(Error(
            fmt::format("{} (identity.mnemonic is unreadable as a phrase; identity.key was left untouched)",
                        pair.error().message)));
      }
      return std::unexpected(pair.error());
    }
    // The key file is rewritten on every load from a phrase, which recreates a missing
    // identity.key and replaces one that belongs to another phrase.
    Bytes key = encode_identity_key(*pair);
    (void)write_secret(key_path, key);  // the phrase wins; a failed rewrite keeps the derived key in use
    sodium_memzero(key.data(), key.size());
    return NodeIdentity{std::move(phrase), data_dir, std::move(*pair), false};
  }

  if (fs::exists(key_path, ec)) {
    auto bytes = read_file(key_path);
    if (!bytes) return std::unexpected(caused("Failed to read identity key", bytes.error().message));
    auto pair = decode_identity_key(*bytes);
    sodium_memzero(bytes->data(), bytes->size());
    if (!pair) return std::unexpected(caused("Failed to decode identity key", pair.error().message));
    log::info(kIdentityLog, "Loaded identity from key file (imported key, no mnemonic)");
    // The empty mnemonic tells callers that there is no phrase to show, since a phrase cannot be
    // recovered from the key.
    return NodeIdentity{"", data_dir, std::move(*pair), false};
  }

  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  auto phrase = bip39::generate_mnemonic(12);
  if (!phrase) return std::unexpected(caused("Failed to generate mnemonic", phrase.error().message));
  // Derived from the phrase rather than from its entropy, so the next start gets the same pair
  // from the phrase file.
  auto pair = keypair_from_mnemonic(*phrase);
  if (!pair) return std::unexpected(pair.error());
  if (auto s = save_identity(data_dir, *pair, *phrase); !s) return std::unexpected(s.error());
  log::info(kIdentityLog, "Generated new Ed25519 identity from BIP39 mnemonic");
  return NodeIdentity{std::move(*phrase), data_dir, std::move(*pair), true};
}

Result<std::string> normalize_seed_phrase(std::string_view typed) {
  std::string lowered = trim(typed);
  // The cast matters: std::tolower is undefined for negative values, which bytes above 0x7F have
  // where char is signed.
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> words;
  std::string current;
  for (char c : lowered) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      // Empty runs are not pushed, so several spaces or tabs in a row count as one separator. The
      // clear that follows is needed because a moved-from string has unspecified content.
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  const std::size_t n = words.size();
  // Narrower than entropy_from_mnemonic, which also takes 21 words.
  if (n != 12 && n != 15 && n != 18 && n != 24) {
    return fail(fmt::format("Seed phrase must be 12, 15, 18, or 24 words (got {})", n));
  }
  std::string phrase;
  for (const auto& w : words) phrase += (phrase.empty() ? "" : " ") + w;
  return phrase;
}

// The disk is not touched until the phrase has passed its checks and given a key pair, so a
// mistyped phrase leaves the present identity as it was.
Result<RestoredIdentity> restore_identity_from_phrase(const fs::path& data_dir, std::string_view typed) {
  auto normalised = normalize_seed_phrase(typed);
  if (!normalised) return std::unexpected(normalised.error());
  std::string phrase = std::move(*normalised);
  auto pair = keypair_from_mnemonic(phrase);
  if (!pair) return std::unexpected(pair.error());
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  if (auto s = save_identity(data_dir, *pair, phrase); !s) return std::unexpected(s.error());
  log::info(kIdentityLog, "Restored identity from BIP39 mnemonic");
  return RestoredIdentity{std::move(phrase), std::move(*pair)};
}

p2p::PeerId peer_id_of_keypair(const NodeIdentity& identity) { return identity.keypair.peer_id(); }

bool verify_peer_signature(const p2p::PeerId& peer, ByteSpan message, ByteSpan signature) {
  const Bytes& bytes = peer.to_bytes();
  // Only an identity multihash (code 0) carries the key itself.
  if (bytes.size() < 2 || bytes[0] != 0x00) return false;
  // The first byte is the multihash code and the second the length, so the key's protobuf starts
  // at offset 2. An Ed25519 id begins 0x00 0x24, followed by 36 bytes of key record; a SHA-256 id
  // begins with 0x12 and has been turned away above.
  auto key = p2p::PublicKey::from_protobuf(ByteSpan(bytes).subspan(2));
  if (!key) return false;
  return key->verify(message, signature);
}

}  // namespace qb::core
