/*
 * Checks small desktop helpers: hex detection, error wording, the fallback of a side file move,
 * path comparison, local address lookup and the volunteer check. The cases share no state across
 * tests; the move test works on real files in a temporary directory. Within the move and volunteer
 * tests each step builds on the files or the setting left by the one before, so their order
 * matters.
 */
#include "desktop/src/state/helpers.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/test_support.h"
#include "core/tests/store_fixture.h"

namespace qb::desktop::helpers_test {
namespace {

namespace fs = std::filesystem;

// Empty text counts as hex because no character breaks the rule. "0x1f" fails on its "x", and the
// two UTF-8 bytes of the last case fail because neither is an ASCII digit.
TEST(IsHexString, AsciiHexDigitsOnly) {
  struct Case {
    std::string_view text;
    bool hex;
  } cases[] = {{"", true},       {"0123456789abcdefABCDEF", true},
               {"0x1f", false},  {"abcg", false},
               {"ab cd", false}, {"ab\xc3\xa9", false}};
  for (const auto& c : cases) EXPECT_EQ(is_hex_string(c.text), c.hex) << c.text;
}

TEST(SignErrorToString, PassesSignaturesAndRewordsFailures) {
  EXPECT_EQ(sign_error_to_string(Bytes{1, 2, 3}).value(), (Bytes{1, 2, 3}));
  // The prefix goes in front of the whole error, even when that text already speaks of signing.
  auto e = sign_error_to_string(std::unexpected(Error("Key signing error: no key")));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "Sign error: Key signing error: no key");
}

TEST(NoRelaysError, IsTheStatusText) {
  EXPECT_EQ(no_relays_error(), "Error: sin relays");
  EXPECT_EQ(no_relays_error().size(), 17u);
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(MimeSideFileMove, FallsBackToCopyAndDeleteOnlyWhenTheRenameFailed) {
  qb::testing::TempDir tmp;
  fs::create_directories(tmp / "from");
  fs::create_directories(tmp / "to");
  const auto src = tmp / "from" / "cid.mime";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // helper runs.
  std::ofstream(src) << "image/png";

  // A successful rename: nothing else happens, even with the source still there.
  EXPECT_FALSE(mime_side_file_move_fallback({}, src, tmp / "to", "cid"));
  EXPECT_TRUE(fs::exists(src));
  EXPECT_FALSE(fs::exists(tmp / "to" / "cid.mime"));

  // A file already at the destination makes the copy prove that it overwrites;
  // std::filesystem::copy_file without an overwrite option would report an error here.
  std::ofstream(tmp / "to" / "cid.mime") << "old";
  const auto cross_device = std::make_error_code(std::errc::cross_device_link);
  EXPECT_FALSE(mime_side_file_move_fallback(cross_device, src, tmp / "to", "cid"));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(read(tmp / "to" / "cid.mime"), "image/png");

  // A failed copy leaves the source where it was and reports the copy's error.
  std::ofstream(src) << "video/mp4";
  EXPECT_TRUE(mime_side_file_move_fallback(cross_device, src, tmp / "missing", "cid"));
  EXPECT_TRUE(fs::exists(src));
}

// Repeated and trailing slashes don't count, but letter case does. Nothing is resolved either:
// "/data/x/../media" keeps its ".." and differs from "/data/media".
TEST(PathsEqual, ComparesComponentsLexically) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"/data/media/", "/data/media", true},
      {"/data//media", "/data/media", true},
      {"/data/Media", "/data/media", false},
      {"/data/x/../media", "/data/media", false},
      {"data/media", "/data/media", false},
      {"/", "//", true},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(BindAnyUdpSocket, FindsTheLocalAddressTowardsAnIpv4Destination) {
  EXPECT_EQ(bind_any_udp_socket("127.0.0.1", 9), std::optional<std::string>("127.0.0.1"));
  EXPECT_EQ(bind_any_udp_socket("::1", 9), std::nullopt);
  EXPECT_EQ(bind_any_udp_socket("not an address", 9), std::nullopt);
}

struct VolunteerTest : core::fixture::StoreTest {};

TEST_F(VolunteerTest, OpenOnlyForTheExactStatusAndSetting) {
  EXPECT_FALSE(is_bootstrap_volunteer_open("Peer abierto", *store));
  ASSERT_TRUE(store->set_config("bootstrap:volunteer", "true"));
  EXPECT_TRUE(is_bootstrap_volunteer_open("Peer abierto", *store));
  EXPECT_FALSE(is_bootstrap_volunteer_open("Peer abierto - acepta conexiones directas", *store));
  EXPECT_FALSE(is_bootstrap_volunteer_open("Peer cerrado (NAT)", *store));
  // The setting is matched by case too, so "TRUE" closes what "true" had opened.
  ASSERT_TRUE(store->set_config("bootstrap:volunteer", "TRUE"));
  EXPECT_FALSE(is_bootstrap_volunteer_open("Peer abierto", *store));
}

}  // namespace
}  // namespace qb::desktop::helpers_test
