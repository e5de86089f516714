/*
 * Tests how a user's profile is created, encoded, stored and renamed, with real files in a
 * temporary folder. Loading from a folder without a profile writes a default built from the given
 * peer id and time; later loads return what the file holds and ignore those two arguments. The
 * encoding is checked on its own, since the load and save tests depend on it.
 */
#include "core/src/identity/profile.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/src/atomic_file.h"
#include "base/testing/test_support.h"
#include "p2p/src/core/peer_id.h"

namespace qb::core::profile_test {
namespace {

TEST(Profile, ADefaultProfileIsCreatedOnceAndReadBack) {
  qb::testing::TempDir tmp;
  const auto dir = tmp / "data" / "nested";
  // The default name is the last four bytes in hex: 12 20 ab 0c gives "anon_1220ab0c".
  const Bytes peer = {0x00, 0x24, 0x08, 0x01, 0x12, 0x20, 0xab, 0x0c};
  auto created = load_or_create_profile(dir, peer, 1'700'000'000);
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->display_name, "anon_1220ab0c");
  EXPECT_EQ(created->peer_id, peer);
  EXPECT_EQ(created->created_at, 1'700'000'000u);
  EXPECT_TRUE(std::filesystem::exists(dir / kProfileFile));

  auto again = load_or_create_profile(dir, peer, 1'800'000'000);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);  // the file wins over a new default
}

// Every Ed25519 peer id begins with the same bytes, so the name comes from its end.
TEST(Profile, DefaultNamesComeFromThePeerIdsLastBytes) {
  const struct {
    Bytes peer;
    const char* name;
  } cases[] = {
      {{0x00, 0x24, 0x08, 0x01, 0x12, 0x20, 0xfe, 0xdc, 0xba, 0x98}, "anon_fedcba98"},
      {{0x0a, 0x0b, 0x0c, 0x0d}, "anon_0a0b0c0d"},
      {{0x01, 0x02, 0x03}, "anon_010203"},
      {{}, "anon_"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_display_name(c.peer), c.name);
  const Bytes a = p2p::Keypair::generate().peer_id().to_bytes();
  const Bytes b = p2p::Keypair::generate().peer_id().to_bytes();
  EXPECT_NE(default_display_name(a), default_display_name(b));
}

TEST(Profile, EncodingLeavesDefaultFieldsOutAndRoundTrips) {
  UserIdentity p;
  EXPECT_TRUE(encode_profile(p).empty());
  p.peer_id = {1, 2, 3};
  p.display_name = "Núria";
  p.avatar_cid = "ab";
  p.created_at = 300;
  p.signature = {9};
  auto back = decode_profile(encode_profile(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  // Field 2 alone: key 0x12, length, bytes.
  UserIdentity named;
  named.display_name = "a";
  EXPECT_EQ(encode_profile(named), (Bytes{0x12, 0x01, 'a'}));
}

TEST(Profile, DamagedFilesAreErrorsNotProfiles) {
  qb::testing::TempDir tmp;
  // In order: a length of 5 with one byte following, field 2 with the varint wire type (0x10)
  // instead of length-delimited (0x12), and text that is not valid UTF-8.
  for (const Bytes& bad : {Bytes{0x12, 0x05, 'a'}, Bytes{0x10, 0x01}, Bytes{0x12, 0x02, 0xff, 0xfe}}) {
    ASSERT_TRUE(replace_file_atomic(tmp / kProfileFile, ByteSpan(bad)));
    EXPECT_FALSE(load_or_create_profile(tmp.path(), Bytes{1}, 0));
  }
}

TEST(Profile, SavingANameRewritesTheFile) {
  qb::testing::TempDir tmp;
  auto p = load_or_create_profile(tmp.path(), Bytes{7, 7, 7, 7, 7}, 5);
  ASSERT_TRUE(p);
  ASSERT_TRUE(save_display_name(*p, "María", tmp.path()));
  // The peer id and time differ from the first load, so a created_at of 5 can only come from the
  // file.
  auto back = load_or_create_profile(tmp.path(), Bytes{1}, 9);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->display_name, "María");
  EXPECT_EQ(back->created_at, 5u);

  // An unwritable folder keeps the new name in memory and reports the failure.
  auto r = save_display_name(*p, "Otro", tmp / "missing" / "dir");
  EXPECT_FALSE(r);
  EXPECT_EQ(p->display_name, "Otro");
}

}  // namespace
}  // namespace qb::core::profile_test
