/*
 * Checks Nostr keys from their source to their use: derived from a mnemonic phrase or taken from
 * raw secret bytes, then used to sign and verify. Derivation is held against known results, and
 * the refusal tests cover bad phrases and secrets outside the valid range. The signing test then
 * changes message, key and signature one at a time, so that each is shown to matter.
 */
#include <gtest/gtest.h>

#include "base/src/encoding.h"
#include "core/src/identity/identity.h"
#include "core/src/nostr/keys.h"

namespace qb::core::nostr_keys_test {
namespace {

using nostr::NostrKeys;

// The published vectors of NIP-06 (account 0).
TEST(NostrKeys, DerivesThePublishedVectors) {
  struct Case {
    const char* phrase;
    const char* secret;
    const char* pub;
  };
  // One phrase of 12 words and one of 24, so both lengths are covered. The second is split over
  // several literals, which the compiler joins.
  const Case cases[] = {
      {"leader monkey parrot ring guide accident before fence cannon height naive bean",
       "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a",
       "17162c921dc4d2518f9a101db33695df1afb56ab82f5ff3e5da6eec3ca5cd917"},
      {"what bleak badge arrange retreat wolf trade produce cricket blur garlic valid proud rude strong "
       "choose "
       "busy staff weather area salt hollow arm fade",
       "c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add",
       "d41b22899549e1f3d335a31002cfd382174006e166d3e658e3a5eecdb6463573"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phrase);
    const auto keys = NostrKeys::from_phrase(c.phrase);
    ASSERT_TRUE(keys) << keys.error().message;
    EXPECT_EQ(hex_encode(keys->secret_key()), c.secret);
    EXPECT_EQ(keys->public_key_hex(), c.pub);
  }
}

// One phrase serves several purposes, so its keys must differ: by account number, and from the key
// of the libp2p node.
TEST(NostrKeys, AccountsAndTheNodeKeyAreApart) {
  const char* phrase = "leader monkey parrot ring guide accident before fence cannon height naive bean";
  const auto first = NostrKeys::from_phrase(phrase, 0);
  const auto second = NostrKeys::from_phrase(phrase, 1);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->public_key(), second->public_key());
  // The libp2p key of the same phrase is the seed's first half, not this derivation.
  const auto node = keypair_from_mnemonic(phrase);
  ASSERT_TRUE(node);
  EXPECT_NE(first->secret_key(), node->seed());
}

// In order: nothing, only spaces, eleven words, twelve listed words whose checksum is wrong, and a
// last word that is not in the list. The fourth shows that the right count and known words are not
// enough.
TEST(NostrKeys, RefusesPhrasesThatAreNotPhrases) {
  for (const char* phrase :
       {"", "   ", "leader monkey parrot ring guide accident before fence cannon height naive",
        "leader monkey parrot ring guide accident before fence cannon height naive naive",
        "leader monkey parrot ring guide accident before fence cannon height naive beanz"}) {
    SCOPED_TRACE(phrase);
    const auto keys = NostrKeys::from_phrase(phrase);
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().message.starts_with("Invalid mnemonic: ")) << keys.error().message;
  }
}

// A secret is a number from 1 to n - 1 in exactly 32 bytes. Both ends are tried from outside, 0
// and n, and so is a value one byte short.
TEST(NostrKeys, SecretsOutsideTheOrderAreRefused) {
  const Bytes zero(32, 0);
  // n, the order of the group: the first value that is no secret.
  const Bytes order = *hex_decode("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  EXPECT_FALSE(NostrKeys::from_secret(zero));
  EXPECT_FALSE(NostrKeys::from_secret(order));
  EXPECT_FALSE(NostrKeys::from_secret(Bytes(31, 1)));
  EXPECT_TRUE(NostrKeys::from_secret(Bytes(32, 1)));
}

TEST(NostrKeys, SignaturesVerifyOnlyForTheirMessageAndKey) {
  const auto keys = NostrKeys::from_secret(Bytes(32, 7)).value();
  const auto other = NostrKeys::from_secret(Bytes(32, 8)).value();
  // Signing takes a 32-byte value; here the first byte is 1 and the rest are zero.
  nostr::Key32 message{};
  message[0] = 1;
  const auto sig = keys.sign(message);
  EXPECT_TRUE(nostr::verify_schnorr(keys.public_key(), message, sig));
  // Fresh randomness: two signatures of one message differ, and both verify.
  const auto again = keys.sign(message);
  EXPECT_NE(sig, again);
  EXPECT_TRUE(nostr::verify_schnorr(keys.public_key(), message, again));

  // One flipped bit in the last byte, which shows that the message counts to its end.
  auto changed = message;
  changed[31] ^= 1;
  EXPECT_FALSE(nostr::verify_schnorr(keys.public_key(), changed, sig));
  EXPECT_FALSE(nostr::verify_schnorr(other.public_key(), message, sig));
  // Byte 10 lies in the first half of the 64-byte signature, the part that holds the nonce point.
  auto bent = sig;
  bent[10] ^= 0x40;
  EXPECT_FALSE(nostr::verify_schnorr(keys.public_key(), message, bent));
  // Key and signature come in as spans of any length, so one byte too few must give false.
  EXPECT_FALSE(nostr::verify_schnorr(ByteSpan(keys.public_key()).first(31), message, sig));
  EXPECT_FALSE(nostr::verify_schnorr(keys.public_key(), message, ByteSpan(sig).first(63)));
  // All-ones lies beyond the field, so it is no key at all.
  EXPECT_FALSE(nostr::verify_schnorr(Bytes(32, 0xFF), message, sig));
}

}  // namespace
}  // namespace qb::core::nostr_keys_test
