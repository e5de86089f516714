/*
 * Checks shard widths and prefixes from the plain functions up to the stored settings. A width is
 * a number of bits and each hex digit stands for four, so width 8 means two digits in validation,
 * derivation and matching alike. The later tests use a database: loading reads the `vessa:` keys
 * one by one and fills gaps with defaults, among them a home prefix derived from the local peer
 * id. Storing a plan writes the width and the prefixes together, since either one is meaningless
 * beside an old value of the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/vessa/config.h"
#include "core/src/vessa/registry.h"
#include "core/src/vessa/shard.h"
#include "core/tests/store_fixture.h"

namespace qb::core::vessa_shard_test {
namespace {

using namespace qb::core::vessa;

// The multiple-of-4 rule is tested first: 13 breaks both rules and gets that text, while 16 and
// 252 pass it and fail on the limit.
TEST(ShardBits, OnlyZeroFourEightAndTwelvePass) {
  struct Case {
    std::uint8_t bits;
    const char* error;  // null: passes
  } cases[] = {
      {0, nullptr},
      {4, nullptr},
      {8, nullptr},
      {12, nullptr},
      {2, "shard_bits must be a multiple of 4 (got 2)"},
      {13, "shard_bits must be a multiple of 4 (got 13)"},
      {16, "shard_bits must be <= 12 (got 16)"},
      {252, "shard_bits must be <= 12 (got 252)"},
  };
  for (const auto& c : cases) {
    auto r = validate_shard_bits(c.bits);
    if (!c.error) {
      // Without the cast a std::uint8_t would be printed as a character.
      EXPECT_TRUE(r) << int(c.bits);
    } else {
      ASSERT_FALSE(r) << int(c.bits);
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// The id's raw bytes are hashed, and bits / 4 digits are kept: none for 0, one for 4, three for
// 12.
TEST(ShardPrefix, HomePrefixIsTheLeadingHexOfTheHash) {
  const Bytes id = {0x00, 0x24, 0x08, 0x01};
  const std::string full = sha256_hex(id);
  EXPECT_EQ(shard_prefix_for(id, 0), "");
  EXPECT_EQ(shard_prefix_for(id, 4), full.substr(0, 1));
  EXPECT_EQ(shard_prefix_for(id, 12), full.substr(0, 3));
}

// At 8 bits exactly two characters count. "abz" matches "abcdef" because its third character is
// not looked at, while a text or prefix of one character is too short and never matches.
TEST(ShardPrefix, MatchingComparesTheFirstDigitsIgnoringCase) {
  struct Case {
    std::string_view text, prefix;
    std::uint8_t bits;
    bool match;
  } cases[] = {
      {"", "", 0, true},
      {"abcdef", "AB", 8, true},
      {"abcdef", "abz", 8, true},
      {"a", "ab", 8, false},
      {"abcdef", "a", 8, false},
      {"abcdef", "ac", 8, false},
      {"\xc3\xa9", "\xc3\xa9", 8, true},  // bytes compare as they are
  };
  for (const auto& c : cases)
    EXPECT_EQ(shard_prefix_matches(c.text, c.prefix, c.bits), c.match) << c.text << " / " << c.prefix;
}

// Width 0 covers everything without a prefix, but a wider assignment with no prefixes covers
// nothing. One matching prefix is enough: in {"a", "abc"} the first is too short and the second
// matches on "ab".
TEST(VessaPeerCovers, FollowsTheShardAssignment) {
  auto peer = [](std::uint8_t bits, std::vector<std::string> prefixes) {
    VessaPeer p;
    p.shard_bits = bits;
    p.shard_prefixes = std::move(prefixes);
    return p;
  };
  EXPECT_TRUE(peer(0, {}).covers("00ff"));
  EXPECT_FALSE(peer(8, {}).covers("abff"));
  EXPECT_TRUE(peer(8, {"AB"}).covers("abff"));
  EXPECT_FALSE(peer(8, {"a"}).covers("abff"));
  EXPECT_TRUE(peer(8, {"a", "abc"}).covers("abff"));
  EXPECT_FALSE(peer(8, {"ab"}).covers("a"));
}

struct VessaConfigTest : fixture::StoreTest {
  p2p::PeerId local = p2p::Keypair::generate().peer_id();
  // The local id is random, so the expected prefix is computed for each run instead of being
  // written down.
  std::string home(std::uint8_t bits) { return shard_prefix_for(local.to_bytes(), bits); }
};

TEST_F(VessaConfigTest, DefaultsWhenNothingIsStored) {
  auto c = load_vessa_config(*store, local);
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.capacity_gb, 50u);
  EXPECT_EQ(c.shard_bits, 8);
  EXPECT_EQ(c.shard_prefixes, std::vector<std::string>{home(8)});
  EXPECT_EQ(c.updated_at, 0u);
}

TEST_F(VessaConfigTest, EachSettingFallsBackAloneWhenItCannotBeRead) {
  struct Case {
    const char* key;
    const char* value;
    VessaConfig want;  // prefixes filled below when left empty
  };
  // Starts from the default settings, so a case names only the field it expects to change; an
  // empty function means the stored value is ignored.
  auto with = [](auto f) {
    VessaConfig c;
    f(c);
    return c;
  };
  // Numbers may carry a plus sign but no leading space. 4294967296 is one more than 32 bits hold
  // and 256 one more than 8 bits hold; both fall back to the default instead of wrapping to 0.
  std::vector<Case> cases = {
      {"vessa:enabled", "true", with([](auto& c) { c.enabled = true; })},
      {"vessa:enabled", "TRUE", with([](auto&) {})},
      {"vessa:capacity_gb", "+120", with([](auto& c) { c.capacity_gb = 120; })},
      {"vessa:capacity_gb", "0", with([](auto& c) { c.capacity_gb = 0; })},
      {"vessa:capacity_gb", "-1", with([](auto&) {})},
      {"vessa:capacity_gb", "4294967296", with([](auto&) {})},
      {"vessa:capacity_gb", " 7", with([](auto&) {})},
      {"vessa:shard_bits", "4", with([](auto& c) { c.shard_bits = 4; })},
      {"vessa:shard_bits", "0", with([](auto& c) { c.shard_bits = 0; })},
      {"vessa:shard_bits", "6", with([](auto&) {})},
      {"vessa:shard_bits", "256", with([](auto&) {})},
      {"vessa:shard_prefixes", "[\"0\",\"a\"]", with([](auto& c) {
         // One-digit prefixes are returned as stored although the width is still the default 8:
         // loading does not compare their length with the width.
         c.shard_prefixes = {"0", "a"};
       })},
      {"vessa:shard_prefixes", "[]", with([](auto& c) { c.shard_prefixes = {"__empty__"}; })},
      {"vessa:shard_prefixes", "[\"0\",1]", with([](auto&) {})},
      {"vessa:shard_prefixes", "\"0\"", with([](auto&) {})},
      {"vessa:updated_at", "18446744073709551615",
       with([](auto& c) { c.updated_at = 18446744073709551615ull; })},
      {"vessa:updated_at", "x", with([](auto&) {})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    // Clears the key of the previous case, so that each case sees one stored setting and defaults
    // for the rest.
    exec("DELETE FROM config WHERE key LIKE 'vessa:%'");
    ASSERT_TRUE(store->set_config(c.key, c.value));
    // The marker separates a stored "[]", which stays empty, from prefixes that were absent or
    // unreadable, which become the home prefix. That prefix follows the loaded width: "4" gives
    // one digit, the rejected "6" gives the two digits of width 8, and "0" gives none.
    if (c.want.shard_prefixes == std::vector<std::string>{"__empty__"})
      c.want.shard_prefixes.clear();
    else if (c.want.shard_prefixes.empty() && c.want.shard_bits != 0)
      c.want.shard_prefixes = {home(c.want.shard_bits)};
    EXPECT_EQ(load_vessa_config(*store, local), c.want);
  }
}

struct StoredPlan {
  std::string bits, prefixes;
};

struct ShardPlanTest : fixture::StoreTest {
  // Reads the rows directly and not through load_vessa_config, whose fallbacks would hide a
  // missing or malformed value.
  StoredPlan stored() {
    auto c = raw();
    auto one = [&](const char* key) {
      auto r = c.query_one(
          "SELECT value FROM config WHERE key = ?1", [](const Row& row) { return row.text(0); },
          std::string_view(key));
      return r && *r ? **r : std::string("<none>");
    };
    return {one("vessa:shard_bits"), one("vessa:shard_prefixes")};
  }
};

TEST_F(ShardPlanTest, StoresBothKeysInCompactForm) {
  ASSERT_TRUE(store_shard_plan(*store, AutoShardPlan{{}, 0}));
  EXPECT_EQ(stored().bits, "0");
  EXPECT_EQ(stored().prefixes, "[]");
  // The second plan overwrites the first, so both keys must accept a value when one is already
  // there.
  ASSERT_TRUE(store_shard_plan(*store, AutoShardPlan{{"3a", "c1"}, 8}));
  EXPECT_EQ(stored().bits, "8");
  EXPECT_EQ(stored().prefixes, "[\"3a\",\"c1\"]");
}

// The width is accepted and only the prefixes are refused. Unless both writes are undone together,
// the store would keep width 4 beside "3a", a pair no plan ever contained.
TEST_F(ShardPlanTest, AFailedSecondWriteLeavesBothKeysAsTheyWere) {
  ASSERT_TRUE(store_shard_plan(*store, AutoShardPlan{{"3a"}, 8}));
  // The trigger is created after the first plan is stored, as it would refuse that one too.
  exec(
      "CREATE TRIGGER refuse_prefixes BEFORE INSERT ON config WHEN NEW.key = 'vessa:shard_prefixes' "
      "BEGIN SELECT RAISE(ABORT, 'prefixes refused'); END");
  auto r = store_shard_plan(*store, AutoShardPlan{{"c", "d"}, 4});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("prefixes refused"), std::string::npos) << r.error();
  EXPECT_EQ(stored().bits, "8");
  EXPECT_EQ(stored().prefixes, "[\"3a\"]");
}

}  // namespace
}  // namespace qb::core::vessa_shard_test
