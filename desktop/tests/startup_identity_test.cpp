/*
 * Lays out identity folders as a replacement could leave them, runs load_start_identity on each
 * and checks which identity comes back and which files remain. Identities are derived from a
 * one-byte fill, so a test can compare exact key bytes, phrase and peer id. In the load tests pair
 * A is the replaced identity and pair B the new one. The files are written directly, so
 * half-finished states can be set up without stopping a real replacement. The last test covers
 * keep_previous_identity, which makes the .previous copies that loading falls back on.
 */
#include "desktop/src/main/startup_identity.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "base/testing/test_support.h"
#include "core/src/identity/mnemonic.h"
#include "core/src/identity/profile.h"

namespace qb::desktop::startup_identity_test {
namespace {

namespace fs = std::filesystem;

// Sixteen bytes are 128 bits of entropy, which BIP-39 turns into twelve words. The same fill gives
// the same phrase on every run.
std::string phrase_of(std::uint8_t fill) {
  return core::bip39::mnemonic_from_entropy(Bytes(16, fill)).value();
}

// Binary mode keeps key bytes unaltered. A missing file reads as an empty string, so comparing it
// with real content fails instead of throwing.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The temporary stream closes at the end of the statement, so the bytes can be read by the next
// call. The parent folder must already exist.
void write_text(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

struct Pair {
  std::string phrase;
  std::string key;  // identity.key bytes
  PeerId peer;
};
// Key bytes and peer id both come from the keypair the phrase yields, so the three members
// describe one identity.
Pair pair_of(std::uint8_t fill) {
  Pair p;
  p.phrase = phrase_of(fill);
  const auto keypair = core::keypair_from_mnemonic(p.phrase).value();
  const Bytes key = core::encode_identity_key(keypair);
  p.key.assign(key.begin(), key.end());
  p.peer = keypair.peer_id();
  return p;
}

// What a folder holds after a replacement stopped at one point, and whom it must start as.
struct Case {
  const char* name;
  std::function<void(const fs::path&, const Pair& a, const Pair& b)> lay_out;
  char expected;  // 'a', 'b' or 'n' (a new identity)
  // False for an identity that has only a key: the loaded mnemonic must then be empty and no
  // identity.mnemonic may exist.
  bool expect_phrase = true;
};

// The main pair wins when its key and phrase belong together; otherwise the kept pair comes back
// as a unit, never one half from each.
TEST(StartIdentity, EveryPointOfAReplacementStartsAsOneWholeIdentity) {
  const Pair a = pair_of(0x0a), b = pair_of(0x0b);
  const Case cases[] = {
      {"nothing kept, A whole",
       [](const fs::path& d, const Pair& a, const Pair&) {
         write_text(d / "identity.key", a.key);
         write_text(d / "identity.mnemonic", a.phrase);
       },
       'a'},
      {"nothing at all", [](const fs::path&, const Pair&, const Pair&) {}, 'n'},
      {"replacement finished",
       [](const fs::path& d, const Pair& a, const Pair& b) {
         write_text(d / "identity.key.previous", a.key);
         write_text(d / "identity.mnemonic.previous", a.phrase);
         write_text(d / "identity.key", b.key);
         write_text(d / "identity.mnemonic", b.phrase);
       },
       'b'},
      {"stopped between the new key and the new phrase",
       [](const fs::path& d, const Pair& a, const Pair& b) {
         // B's key lies beside A's phrase, so the main files do not match and A returns from the
         // kept copies. The .part file holds just the first seven characters of B's phrase.
         write_text(d / "identity.key.previous", a.key);
         write_text(d / "identity.mnemonic.previous", a.phrase);
         write_text(d / "identity.key", b.key);
         write_text(d / "identity.mnemonic", a.phrase);
         write_text(d / "identity.mnemonic.part", b.phrase.substr(0, 7));
       },
       'a'},
      {"key-only identity, stopped after the new key",
       [](const fs::path& d, const Pair& a, const Pair& b) {
         // With a kept key present, a new key without a phrase does not count as a finished
         // replacement, so A wins.
         write_text(d / "identity.key.previous", a.key);
         write_text(d / "identity.key", b.key);
       },
       'a', false},
      {"key-only identity, stopped before the new key",
       [](const fs::path& d, const Pair& a, const Pair&) {
         write_text(d / "identity.key.previous", a.key);
         write_text(d / "identity.key", a.key);
       },
       'a', false},
      {"stopped while keeping the pair",
       [](const fs::path& d, const Pair& a, const Pair&) {
         // The kept side lacks its phrase here, while the main pair is whole. Restoring from the
         // kept half alone would lose A's phrase.
         write_text(d / "identity.key.previous", a.key);
         write_text(d / "identity.key", a.key);
         write_text(d / "identity.mnemonic", a.phrase);
       },
       'a'},
      {"main phrase damaged",
       [](const fs::path& d, const Pair& a, const Pair& b) {
         write_text(d / "identity.key.previous", a.key);
         write_text(d / "identity.mnemonic.previous", a.phrase);
         write_text(d / "identity.key", b.key);
         // B's key is intact, but its phrase cannot be decoded, so the whole of A is expected
         // rather than B as a key-only identity.
         write_text(d / "identity.mnemonic", "not a phrase at all");
       },
       'a'},
      {"main pair gone",
       [](const fs::path& d, const Pair& a, const Pair&) {
         write_text(d / "identity.key.previous", a.key);
         write_text(d / "identity.mnemonic.previous", a.phrase);
       },
       'a'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qb::testing::TempDir tmp;
    const fs::path dir = tmp / "data";
    fs::create_directories(dir);
    c.lay_out(dir, a, b);
    auto loaded = load_start_identity(dir);
    ASSERT_TRUE(loaded) << loaded.error().text();
    const PeerId peer = core::peer_id_of_keypair(*loaded);
    EXPECT_EQ(loaded->is_new, c.expected == 'n');
    if (c.expected != 'n') {
      const Pair& want = c.expected == 'a' ? a : b;
      EXPECT_EQ(peer, want.peer);
      EXPECT_EQ(loaded->mnemonic, c.expect_phrase ? want.phrase : "");
      // The files on disk must agree with the result too: where B's key was written and A is
      // expected, identity.key has to hold A's bytes again.
      EXPECT_EQ(read_text(dir / "identity.key"), want.key);
      if (c.expect_phrase)
        EXPECT_EQ(read_text(dir / "identity.mnemonic"), want.phrase);
      else
        EXPECT_FALSE(fs::exists(dir / "identity.mnemonic"));
    }
    // A successful start drops the kept copies, whichever pair won, so a later start has no second
    // candidate to weigh.
    EXPECT_FALSE(fs::exists(dir / "identity.key.previous"));
    EXPECT_FALSE(fs::exists(dir / "identity.mnemonic.previous"));
    // The next start agrees.
    auto again = load_start_identity(dir);
    // For the 'n' case this also shows that the new identity was saved, since another fresh one
    // would have a different peer id.
    ASSERT_TRUE(again);
    EXPECT_EQ(core::peer_id_of_keypair(*again), peer);
  }
}

// The kept side has only a key, so no phrase takes the main file's place. The text moves unchanged
// to another name, and A's key is not left beside a phrase that does not belong to it.
TEST(StartIdentity, AnUnloadablePhraseWithoutAKeptPhraseIsSetAsideNotDeleted) {
  const Pair a = pair_of(0x0a), b = pair_of(0x0b);
  qb::testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  write_text(dir / "identity.key.previous", a.key);
  write_text(dir / "identity.key", b.key);
  write_text(dir / "identity.mnemonic", "twelve words that are not a phrase");
  auto loaded = load_start_identity(dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(core::peer_id_of_keypair(*loaded), a.peer);
  EXPECT_EQ(read_text(dir / "identity.mnemonic.unloadable"), "twelve words that are not a phrase");
  EXPECT_FALSE(fs::exists(dir / "identity.mnemonic"));
}

// B's main pair is whole, so B starts in both rounds, and profile.bin survives only when its
// peer_id is B's.
TEST(StartIdentity, AProfileOfTheReplacedIdentityGoesWithTheKeptPair) {
  const Pair a = pair_of(0x0a), b = pair_of(0x0b);
  for (bool profile_of_b : {false, true}) {
    SCOPED_TRACE(profile_of_b ? "profile of the new identity" : "profile of the replaced identity");
    qb::testing::TempDir tmp;
    const fs::path dir = tmp / "data";
    fs::create_directories(dir);
    write_text(dir / "identity.key.previous", a.key);
    write_text(dir / "identity.mnemonic.previous", a.phrase);
    write_text(dir / "identity.key", b.key);
    write_text(dir / "identity.mnemonic", b.phrase);
    core::UserIdentity profile;
    profile.peer_id = (profile_of_b ? b : a).peer.to_bytes();
    profile.display_name = "Carmen";
    const Bytes bytes = core::encode_profile(profile);
    write_text(dir / "profile.bin", std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(load_start_identity(dir));
    EXPECT_EQ(fs::exists(dir / "profile.bin"), profile_of_b);
  }
  // Without a kept pair a profile is never looked at.
  qb::testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  write_text(dir / "identity.key", b.key);
  write_text(dir / "identity.mnemonic", b.phrase);
  // Written raw rather than by encode_profile; the file has to remain whatever it holds.
  write_text(dir / "profile.bin", "\x0a\x01\x01");
  ASSERT_TRUE(load_start_identity(dir));
  EXPECT_TRUE(fs::exists(dir / "profile.bin"));
}

TEST(KeepPreviousIdentity, CopiesWhatExistsOwnerOnlyAndDropsAStaleHalf) {
  const Pair a = pair_of(0x0a), b = pair_of(0x0b);
  qb::testing::TempDir tmp;
  const fs::path dir = tmp / "data";
  fs::create_directories(dir);
  write_text(dir / "identity.key", a.key);
  // A has no phrase file, so copying alone would not overwrite this one. Left in place, it would
  // pair A's key with B's phrase.
  write_text(dir / "identity.mnemonic.previous", b.phrase);  // from an earlier replacement
  ASSERT_TRUE(keep_previous_identity(dir));
  EXPECT_EQ(read_text(dir / "identity.key.previous"), a.key);
  // The mask leaves the nine permission bits; 0600 is read and write for the owner alone.
  // write_text sets no mode, so the copy cannot rely on the source file's.
  EXPECT_EQ(static_cast<unsigned>(fs::status(dir / "identity.key.previous").permissions()) & 0777u, 0600u);
  EXPECT_FALSE(fs::exists(dir / "identity.mnemonic.previous"));
  // The key is copied, not moved, so the folder still has a main key if the replacement stops
  // here.
  EXPECT_EQ(read_text(dir / "identity.key"), a.key);
}

}  // namespace
}  // namespace qb::desktop::startup_identity_test
