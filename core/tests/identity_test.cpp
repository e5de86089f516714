/*
 * Pins the path from a BIP39 phrase to an Ed25519 key pair, a peer id and signatures, then the way
 * that identity is kept in a data directory. The early tests compare the phrase code with fixed
 * vectors. The later ones work on real files in temporary directories, writing a phrase file, a
 * key file or both before loading or restoring. The kJs table ties the halves together: its rows
 * serve as expected derivation results and as file contents, so a changed row affects tests
 * throughout. Refusal tests also check what is left on disk.
 */
#include "core/src/identity/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/src/atomic_file.h"
#include "base/testing/test_support.h"
#include "core/src/identity/mnemonic.h"

namespace qb::core::identity_test {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next line can load it. Opening this way also truncates existing content.
void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
// Returns the content untrimmed, so comparisons through it also catch a stray newline.
std::string read_text(const fs::path& p) { return to_string(read_file(p).value()); }

TEST(Bip39, WordListIsTheStandardEnglishList) {
  const auto& words = bip39::english_words();
  ASSERT_EQ(words.size(), 2048u);
  std::string joined;
  // Every word gets a newline, the last one included, because the digest covers the list as file
  // bytes. Dropping the final newline would change the hash even with all 2048 words right.
  for (auto w : words) joined += std::string(w) + "\n";
  // The published SHA-256 of english.txt.
  EXPECT_EQ(sha256_hex(as_bytes(joined)), "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda");
}

// Reference vectors of the BIP39 standard (English, pass phrase "TREZOR").
TEST(Bip39, StandardVectorsRoundTrip) {
  struct Case {
    const char* entropy;
    const char* phrase;
    // Hex of the first 32 bytes of the seed, half of the 64 that BIP39 derives.
    const char* seed_prefix;
  };
  // Entropy length decides phrase length: 16 bytes are 128 bits plus a 4-bit checksum, 132 bits or
  // 12 words of 11 bits. The 32-byte row has 256 + 8 = 264 bits, hence 24 words.
  const Case cases[] = {
      {"00000000000000000000000000000000",
       "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "c55257c360c07c72029aebc1b53c05ed0362ada38ead3e3e9efa3708e5349553"},
      {"7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
       "legal winner thank year wave sausage worth useful legal winner thank yellow",
       "2e8905819b8723fe2c1d161860e5ee1830318dbf49a83bd451cfb8440c28bd6f"},
      {"9e885d952ad362caeb4efe34a8e91bd2",
       "ozone drill grab fiber curtain grace pudding thank cruise elder eight picnic",
       "274ddc525802f7c828d8ef7ddbcdc5304e87ac3535913611fbbfa986d0c9e547"},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
       "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo vote",
       "dd48c104698c30cfe2b6142103248622fb7bb0ff692eebb00089b32d22484e16"},
  };
  for (const auto& c : cases) {
    auto entropy = *hex_decode(c.entropy);
    EXPECT_EQ(bip39::mnemonic_from_entropy(entropy).value(), c.phrase);
    EXPECT_EQ(bip39::entropy_from_mnemonic(c.phrase).value(), entropy);
    auto seed = bip39::seed_from_mnemonic(c.phrase, "TREZOR");
    EXPECT_EQ(hex_encode(ByteSpan(seed).first(32)), c.seed_prefix) << c.phrase;
  }
}

TEST(Bip39, RejectsBadPhrases) {
  // Each phrase breaks one rule. Twelve times "abandon" is all zero bits, but the checksum of 16
  // zero bytes is 3, so the last word has to be the one at index 3, "about". The capitalised
  // phrase shows that this parser does not fold case; restoring an identity does that beforehand.
  const char* bad[] = {
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",  // checksum
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",  // 11 words
      "Abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",  // case
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon qwerty",
  };
  for (const char* p : bad) EXPECT_FALSE(bip39::entropy_from_mnemonic(p)) << p;
}

TEST(Bip39, GeneratedPhrasesAreValidAndDistinct) {
  auto a = bip39::generate_mnemonic(12).value();
  auto b = bip39::generate_mnemonic(12).value();
  // Two draws of 128 random bits practically never coincide, so equality here points to a broken
  // random source.
  EXPECT_NE(a, b);
  // Eleven single spaces separate twelve words; a leading or trailing space would raise the count.
  EXPECT_EQ(std::count(a.begin(), a.end(), ' '), 11);
  EXPECT_TRUE(bip39::entropy_from_mnemonic(a));
}

TEST(Bip39, NfkdFoldsCompatibilityCharacters) {
  // Full-width letters normalise to ASCII, so the phrase still parses.
  EXPECT_EQ(bip39::nfkd("\xEF\xBD\x81\xEF\xBD\x82").value(), "ab");
  // The byte 0xFF cannot occur in UTF-8, so normalisation has to report an error instead of
  // passing it through.
  EXPECT_FALSE(bip39::nfkd("\xFF"));
}

// Computed with @scure/bip39 and @libp2p/crypto (tests/vectors/identity_vectors.mjs).
struct JsVector {
  const char* phrase;
  // The serialised private key: 08 01 is the key type, 12 40 announces 64 bytes, then come the
  // 32-byte secret and the 32-byte public key.
  const char* key_hex;
  const char* peer;
  // Signature over "like:m1:g1:", the row's peer id and ":1700000000". The message is rebuilt in
  // the test, so changing its format there invalidates all of these values.
  const char* like_signature_hex;
};
const JsVector kJs[] = {
    {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
     "080112405eb00bbddcf069084889a8ab9155568165f5c453ccb85e70811aaed6f6da5fc1c5785e1865b708938aff8161d573006"
     "496663b1aa10"
     "834e396dc566869a2c66a",
     "12D3KooWP7CwQswqLKZbwvYd9wrEynnL9F2aKVP1X9huNASBTuqj",
     "dd2aede16b7df383c70c750e52a3039060a9ff9f919a845c1e39f7c5fc4c44e431613fdb97bdcca0edfba2cb662b48ab66988e8"
     "85f3a68f155"
     "15415ff4918205"},
    {"legal winner thank year wave sausage worth useful legal winner thank yellow",
     "08011240878386efb78845b3355bd15ea4d39ef97d179cb712b77d5c12b6be415fffeffec6f2ac5598970c79633714d3eb5c34d"
     "7bfc3e92da5"
     "8c7354b37996d9a4af3ab2",
     "12D3KooWPCyWnZCXR3VGdrQjLr5d8TBaAHD956XZvo6xoCXYB5AR",
     "f494d068e4c0b9da98279116023bff5e1904cfce2876ca6d3b9010dc0602758ac7d58378579ecc63a00e2b077b8462deda12b76"
     "bc12db81fae"
     "6cd4112a7dd806"},
    {"abandon math mimic master filter design carbon crystal rookie group knife young",
     "0801124052d788b2ae19e9315dbe0bcde40a627e67c66d512db7e490c689c8797e8b080822bf81bb872d0f92eceae913737049f"
     "2ea7f1ecf2c"
     "3f5ef49e3aba0ccc5f8399",
     "12D3KooWCA1QAA6ZDGpD8PkhBcL3JHvUu8yQk7J8cEUuiJPfnKrG",
     "343a681210a096680de4059212bc5403df41ff575e1d54f7e5e41ede77c3a9f2f15d05bcd269f95a8af825eb797d1876f33c487"
     "c80592287ec"
     "341b985d45510a"},
};

TEST(Identity, PhraseKeyAndPeerIdMatchAnIndependentImplementation) {
  for (const auto& v : kJs) {
    auto pair = keypair_from_mnemonic(v.phrase).value();
    EXPECT_EQ(hex_encode(encode_identity_key(pair)), v.key_hex);
    EXPECT_EQ(pair.peer_id().to_base58(), v.peer);
    const std::string msg = std::string("like:m1:g1:") + v.peer + ":1700000000";
    // Ed25519 is deterministic: our signature is byte-equal to the one js made.
    EXPECT_EQ(hex_encode(pair.sign(as_bytes(msg))), v.like_signature_hex);
    // Verification gets nothing but the parsed id, the message and the signature. That works
    // because an Ed25519 peer id of this form embeds the public key itself.
    auto peer = p2p::PeerId::parse(v.peer).value();
    EXPECT_TRUE(verify_peer_signature(peer, as_bytes(msg), *hex_decode(v.like_signature_hex)));
  }
}

TEST(Identity, SignatureChecksRejectWhatTheyShould) {
  auto a = keypair_from_mnemonic(kJs[0].phrase).value();
  auto b = keypair_from_mnemonic(kJs[1].phrase).value();
  auto msg = as_bytes("delete_group:g:x:1");
  // One good signature serves all the checks below, each of which changes a single argument, so a
  // refusal can be put down to that argument.
  auto sig = a.sign(msg);
  EXPECT_TRUE(verify_peer_signature(a.peer_id(), msg, sig));
  EXPECT_FALSE(verify_peer_signature(b.peer_id(), msg, sig));  // another peer's id
  EXPECT_FALSE(verify_peer_signature(a.peer_id(), msg, {}));   // empty signature
  EXPECT_FALSE(verify_peer_signature(a.peer_id(), as_bytes("delete_group:g:x:2"), sig));
  // A hashed peer id carries no key.
  auto hashed = p2p::PeerId::parse("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N").value();
  EXPECT_FALSE(verify_peer_signature(hashed, msg, sig));
}

TEST(IdentityFiles, FirstStartGeneratesBothFilesOwnerOnly) {
  testing::TempDir tmp;
  // The test does not create this subdirectory, so loading has to make it before it can write the
  // files.
  auto dir = tmp / "data";
  auto id = load_or_create_identity(dir).value();
  EXPECT_TRUE(id.is_new);
  EXPECT_EQ(read_text(dir / kIdentityMnemonicFile), id.mnemonic);
  EXPECT_EQ(read_file(dir / kIdentityKeyFile).value(), encode_identity_key(id.keypair));
  for (const char* f : {kIdentityKeyFile, kIdentityMnemonicFile}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / f).c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries. The remaining 0600 means read
    // and write for the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  // The second call finds the files and must take the loading path; generating again would give
  // another phrase and peer.
  auto again = load_or_create_identity(dir).value();
  EXPECT_FALSE(again.is_new);
  EXPECT_EQ(again.mnemonic, id.mnemonic);
  EXPECT_EQ(peer_id_of_keypair(again), peer_id_of_keypair(id));
}

TEST(IdentityFiles, PhraseWinsAndRewritesTheKey) {
  testing::TempDir tmp;
  // The padding and the newline imitate a file edited by hand. They must be gone from the loaded
  // phrase.
  write_text(tmp / kIdentityMnemonicFile, std::string("  ") + kJs[0].phrase + "\n");
  // These bytes are no decodable key, so loading succeeds only if the phrase is used and the key
  // file is overwritten from it.
  write_text(tmp / kIdentityKeyFile, "stale");
  auto id = load_or_create_identity(tmp.path()).value();
  EXPECT_FALSE(id.is_new);
  EXPECT_EQ(id.mnemonic, kJs[0].phrase);
  EXPECT_EQ(hex_encode(read_file(tmp / kIdentityKeyFile).value()), kJs[0].key_hex);
  EXPECT_EQ(peer_id_of_keypair(id).to_base58(), kJs[0].peer);
}

// Neither directory has a key file, so both keys are derived afresh. Equal ids show that nothing
// random or tied to the directory enters the derivation.
TEST(IdentityFiles, SamePhraseInTwoDirectoriesGivesOnePeer) {
  testing::TempDir a, b;
  write_text(a / kIdentityMnemonicFile, kJs[2].phrase);
  write_text(b / kIdentityMnemonicFile, kJs[2].phrase);
  EXPECT_EQ(peer_id_of_keypair(load_or_create_identity(a.path()).value()),
            peer_id_of_keypair(load_or_create_identity(b.path()).value()));
}

TEST(IdentityFiles, KeyFileAloneLoadsWithoutPhrase) {
  testing::TempDir tmp;
  write_text(tmp / kIdentityKeyFile, to_string(*hex_decode(kJs[1].key_hex)));
  auto id = load_or_create_identity(tmp.path()).value();
  // Derivation from phrase to key is one-way, so the phrase stays empty and no phrase file may be
  // invented.
  EXPECT_EQ(id.mnemonic, "");
  EXPECT_FALSE(id.is_new);
  EXPECT_EQ(peer_id_of_keypair(id).to_base58(), kJs[1].peer);
  EXPECT_FALSE(fs::exists(tmp / kIdentityMnemonicFile));
}

TEST(IdentityFiles, BadKeyFilesAreRefused) {
  struct Case {
    const char* name;
    Bytes record;
  };
  Bytes rsa = *hex_decode(kJs[0].key_hex);
  // Offset 1 holds the value of the leading type field, turning 08 01 into 08 00 while the rest of
  // the record stays intact.
  rsa[1] = 0x00;  // key type RSA
  Bytes mismatched = *hex_decode(kJs[0].key_hex);
  // The last byte belongs to the public half; flipping its lowest bit turns 6a into 6b. The record
  // still has the right shape, so only comparing both halves can catch it.
  mismatched.back() ^= 1;  // public half does not belong to the secret
  const Case cases[] = {{"rsa", rsa},
                        {"mismatched", mismatched},
                        {"truncated", Bytes(rsa.begin(), rsa.begin() + 20)},
                        {"garbage", Bytes{0xff, 0xff}}};
  for (const auto& c : cases) {
    // A fresh directory for each case keeps one bad record from influencing the next.
    testing::TempDir tmp;
    write_text(tmp / kIdentityKeyFile, to_string(c.record));
    auto r = load_or_create_identity(tmp.path());
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 tests for a prefix: it gives 0 on a match at the start and npos
    // otherwise.
    EXPECT_EQ(r.error().message.rfind("Failed to decode identity key", 0), 0u) << r.error().message;
  }
}

TEST(IdentityFiles, DamagedPhraseNextToAKeyIsReportedNotReplaced) {
  testing::TempDir tmp;
  std::string upper = kJs[0].phrase;
  upper[0] = 'A';
  write_text(tmp / kIdentityMnemonicFile, upper);
  // The key belongs to a different phrase than the damaged one, so a rewrite from either a
  // repaired or a new phrase would show up in the final comparison.
  write_text(tmp / kIdentityKeyFile, to_string(*hex_decode(kJs[1].key_hex)));
  auto r = load_or_create_identity(tmp.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("Invalid mnemonic: ", 0), 0u) << r.error().message;
  EXPECT_NE(r.error().message.find("identity.key was left untouched"), std::string::npos);
  EXPECT_EQ(hex_encode(read_file(tmp / kIdentityKeyFile).value()), kJs[1].key_hex);

  // Without a key file the damaged phrase is still an error. Generating a new identity here would
  // silently replace the user's peer.
  testing::TempDir alone;
  write_text(alone / kIdentityMnemonicFile, upper);
  auto r2 = load_or_create_identity(alone.path());
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message.rfind("Invalid mnemonic: ", 0), 0u);
  EXPECT_FALSE(fs::exists(alone / kIdentityKeyFile));
}

TEST(IdentityRestore, NormalisesTypedWordsAndReplacesBothFiles) {
  testing::TempDir tmp;
  // Creates a random identity first, so the restore has two existing files to replace.
  ASSERT_TRUE(load_or_create_identity(tmp.path()));
  auto r = restore_identity_from_phrase(tmp.path(),
                                        "  Legal WINNER thank   year wave sausage worth useful legal "
                                        "winner\tthank yellow \n")
               .value();
  EXPECT_EQ(r.mnemonic, kJs[1].phrase);
  EXPECT_EQ(read_text(tmp / kIdentityMnemonicFile), kJs[1].phrase);
  EXPECT_EQ(hex_encode(read_file(tmp / kIdentityKeyFile).value()), kJs[1].key_hex);
  // Loading again from disk shows that the two written files agree and survive a restart.
  EXPECT_EQ(load_or_create_identity(tmp.path()).value().keypair.peer_id().to_base58(), kJs[1].peer);
}

TEST(IdentityRestore, RefusesBeforeTouchingTheFiles) {
  testing::TempDir tmp;
  auto original = load_or_create_identity(tmp.path()).value();
  // Twelve valid words plus one make 13, which is refused by count before the checksum matters.
  auto thirteen = std::string(kJs[0].phrase) + " about";
  auto r = restore_identity_from_phrase(tmp.path(), thirteen);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Seed phrase must be 12, 15, 18, or 24 words (got 13)");
  auto bad_checksum = restore_identity_from_phrase(
      tmp.path(),
      "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon");
  ASSERT_FALSE(bad_checksum);
  EXPECT_EQ(bad_checksum.error().message.rfind("Invalid mnemonic: ", 0), 0u);
  // The phrase generated at the start must still be there after both refusals, which requires
  // validation to come before the first write.
  EXPECT_EQ(read_text(tmp / kIdentityMnemonicFile), original.mnemonic);
}

}  // namespace
}  // namespace qb::core::identity_test
