/*
 * Derives the node's secp256k1 key from a mnemonic phrase and makes and checks Schnorr signatures.
 * A phrase becomes a seed, the seed a master key, and five child steps lead to the secret, which
 * from_secret turns into the stored key pair and x-only public key. All curve calls share one
 * process-wide context. Buffers that held secrets are wiped as soon as they have served, so a new
 * early return must keep that order.
 */
#include "core/src/nostr/keys.h"

#include <fmt/format.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <secp256k1.h>
#include <secp256k1_schnorrsig.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

#include "core/src/identity/mnemonic.h"

namespace qb::core::nostr {

namespace {

// One context for the process, randomised once against side channels; the library's
// functions that take it as const are safe from any thread.
const secp256k1_context* context() {
  // A function-local static is initialised exactly once even when several threads arrive together,
  // so the randomising, which changes the context, is over before anyone else sees it.
  static const secp256k1_context* ctx = [] {
    secp256k1_context* made = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char seed[32];
    if (RAND_bytes(seed, sizeof seed) == 1) {
      // Blinding is a defence in depth: a context without it still signs correctly.
      [[maybe_unused]] const int blinded = secp256k1_context_randomize(made, seed);
    }
    sodium_memzero(seed, sizeof seed);
    return made;
  }();
  return ctx;
}

// The top bit of a child index marks hardened derivation: 44' is 0x8000002C.
constexpr std::uint32_t kHardened = 0x80000000u;

// A BIP32 extended private key: the key and its chain code.
struct ExtendedKey {
  Key32 key{};
  Key32 chain{};
  // Declaring a destructor leaves the type without a move, so a returned or assigned key is copied
  // and each copy wipes itself.
  ~ExtendedKey() {
    sodium_memzero(key.data(), key.size());
    sodium_memzero(chain.data(), chain.size());
  }
};

bool hmac_sha512(ByteSpan key, ByteSpan data, std::array<std::uint8_t, 64>& out) {
  unsigned int len = 0;
  return HMAC(EVP_sha512(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
              &len) != nullptr &&
         len == out.size();
}

// Splits I = IL || IR into the key (IL) and the chain code (IR), wiping I.
void split(std::array<std::uint8_t, 64>& i, ExtendedKey& into) {
  std::memcpy(into.key.data(), i.data(), 32);
  std::memcpy(into.chain.data(), i.data() + 32, 32);
  sodium_memzero(i.data(), i.size());
}

Result<ExtendedKey> master_key(ByteSpan seed) {
  static constexpr std::string_view kCurveSeed = "Bitcoin seed";
  std::array<std::uint8_t, 64> i{};
  if (!hmac_sha512(as_bytes(kCurveSeed), seed, i)) return fail("HMAC-SHA512 failed");
  ExtendedKey master;
  split(i, master);
  // Zero or a value at or beyond the curve order is no key; the destructor still wipes it on this
  // return.
  if (!secp256k1_ec_seckey_verify(context(), master.key.data()))
    return fail("seed gives no valid master key");
  return master;
}

// The child `index` of `parent` (private parent, private child).
Result<ExtendedKey> child_key(const ExtendedKey& parent, std::uint32_t index) {
  // Room for 33 bytes of key material and 4 of index.
  std::array<std::uint8_t, 37> data{};
  std::size_t used = 0;
  if (index >= kHardened) {
    // A hardened child hashes a zero byte and the parent's secret; a normal one hashes the
    // compressed public point. Both take 33 bytes.
    data[0] = 0;
    std::memcpy(data.data() + 1, parent.key.data(), 32);
    used = 33;
  } else {
    secp256k1_pubkey point;
    if (!secp256k1_ec_pubkey_create(context(), &point, parent.key.data())) return fail("invalid parent key");
    std::size_t len = 33;
    secp256k1_ec_pubkey_serialize(context(), data.data(), &len, &point, SECP256K1_EC_COMPRESSED);
    used = len;
  }
  // Big-endian, as BIP32 requires: 0x8000002C is written as 80 00 00 2C.
  data[used + 0] = static_cast<std::uint8_t>(index >> 24);
  data[used + 1] = static_cast<std::uint8_t>(index >> 16);
  data[used + 2] = static_cast<std::uint8_t>(index >> 8);
  data[used + 3] = static_cast<std::uint8_t>(index);
  std::array<std::uint8_t, 64> i{};
  const bool hashed = hmac_sha512(parent.chain, ByteSpan(data.data(), used + 4), i);
  // The buffer may hold the parent's secret, so it is wiped before the result of the hash is
  // looked at.
  sodium_memzero(data.data(), data.size());
  if (!hashed) return fail("HMAC-SHA512 failed");
  ExtendedKey child;
  split(i, child);
  // child = IL + parent (mod n); an IL at or beyond n, or a zero sum, is no key (BIP32 would
  // move to the next index, which a fixed path cannot).
  Key32 tweak = child.key;
  // The addition works in place on its first key argument, so the child starts as the parent's key
  // and IL is kept apart as the tweak.
  child.key = parent.key;
  const bool valid = secp256k1_ec_seckey_verify(context(), tweak.data()) &&
                     secp256k1_ec_seckey_tweak_add(context(), child.key.data(), tweak.data());
  sodium_memzero(tweak.data(), tweak.size());
  if (!valid) return fail(fmt::format("derivation index {} gives no valid key", index & ~kHardened));
  return child;
}

}  // namespace

Result<NostrKeys> NostrKeys::from_phrase(std::string_view phrase, std::uint32_t account) {
  auto normalised = bip39::nfkd(phrase);
  if (!normalised) return fail(fmt::format("Invalid mnemonic: {}", normalised.error().message));
  // Called only for its check of words and checksum. BIP39 hashes any text into a seed, so a
  // mistyped phrase would otherwise give a different key without an error.
  if (auto e = bip39::entropy_from_mnemonic(*normalised); !e) {
    sodium_memzero(normalised->data(), normalised->size());
    return fail(fmt::format("Invalid mnemonic: {}", e.error().message));
  }
  auto seed = bip39::seed_from_mnemonic(*normalised);
  sodium_memzero(normalised->data(), normalised->size());
  auto key = master_key(seed);
  sodium_memzero(seed.data(), seed.size());
  // The last two steps are not hardened. The first failure ends the loop and its error is returned
  // below.
  for (const std::uint32_t index : {44u | kHardened, 1237u | kHardened, account | kHardened, 0u, 0u}) {
    if (!key) break;
    key = child_key(*key, index);
  }
  if (!key) return std::unexpected(key.error());
  return from_secret(key->key);
}

Result<NostrKeys> NostrKeys::from_secret(ByteSpan secret) {
  if (secret.size() != 32) return fail("a secret key has 32 bytes");
  NostrKeys keys;
  // Copied in before validation; if a later step fails, the destructor of `keys` wipes it.
  std::memcpy(keys.secret_.data(), secret.data(), 32);
  if (!secp256k1_keypair_create(context(), &keys.keypair_, keys.secret_.data()))
    return fail("secret key outside the curve order");
  secp256k1_xonly_pubkey xonly;
  if (!secp256k1_keypair_xonly_pub(context(), &xonly, nullptr, &keys.keypair_) ||
      !secp256k1_xonly_pubkey_serialize(context(), keys.public_.data(), &xonly))
    return fail("cannot form the public key");
  return keys;
}

// Declaring the copy operations suppresses the implicit moves, so a moved-from value keeps its
// secret until its own destructor wipes it.
NostrKeys::NostrKeys(const NostrKeys&) = default;
NostrKeys& NostrKeys::operator=(const NostrKeys&) = default;

NostrKeys::~NostrKeys() {
  sodium_memzero(secret_.data(), secret_.size());
  sodium_memzero(&keypair_, sizeof keypair_);
}

std::string NostrKeys::public_key_hex() const { return hex_encode(public_); }

// Throws instead of returning an error, and sign_event lets that pass to its caller. Fresh
// randomness makes two signatures of one message differ, though both verify.
Signature64 NostrKeys::sign(const Key32& message) const {
  unsigned char aux[32];
  if (RAND_bytes(aux, sizeof aux) != 1) throw std::runtime_error("no randomness for a signature");
  Signature64 sig{};
  const int ok = secp256k1_schnorrsig_sign32(context(), sig.data(), message.data(), &keypair_, aux);
  sodium_memzero(aux, sizeof aux);
  if (!ok) throw std::runtime_error("BIP-340 signing failed");
  return sig;
}

bool verify_schnorr(ByteSpan public_key, ByteSpan message, ByteSpan signature) {
  // The library takes bare pointers for the key and signature, so the lengths must be settled
  // here.
  if (public_key.size() != 32 || message.size() != 32 || signature.size() != 64) return false;
  secp256k1_xonly_pubkey key;
  // Not every 32-byte value is the x coordinate of a curve point; one that is not fails here.
  if (!secp256k1_xonly_pubkey_parse(context(), &key, public_key.data())) return false;
  return secp256k1_schnorrsig_verify(context(), signature.data(), message.data(), message.size(), &key) == 1;
}

}  // namespace qb::core::nostr
