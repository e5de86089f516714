// Group ids, short ids and placeholder names.
#include "core/src/groups/group_id.h"

#include <gtest/gtest.h>

#include "base/src/encoding.h"

namespace qb::core::group_id_test {
namespace {

using namespace qb::core::groups;

TEST(GroupIdTest, DigestOfNamePeerAndLittleEndianNanos) {
  const Bytes peer = {0x00, 0x24, 0x08, 0x01, 0xAB};
  const std::int64_t ns = 0x0102030405060708;
  Bytes input = {'M', 'o', 'n', 't', 'a', 0xC3, 0xB1, 'a'};
  input.insert(input.end(), peer.begin(), peer.end());
  for (std::uint8_t b : {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}) input.push_back(b);
  const std::string expected = sha256_hex(input).substr(0, 32);

  const std::string id = make_group_id("Montaña", peer, ns);
  EXPECT_EQ(id, expected);
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Name, peer and instant each change the id; an instant that has no count writes 0.
  EXPECT_NE(make_group_id("Montana", peer, ns), id);
  EXPECT_NE(make_group_id("Montaña", Bytes{0x01}, ns), id);
  EXPECT_NE(make_group_id("Montaña", peer, ns + 1), id);
  EXPECT_EQ(make_group_id("", peer, std::nullopt), make_group_id("", peer, 0));
  EXPECT_TRUE(unix_nanos_now().has_value());
}

TEST(GroupIdTest, ShortIdsAndPlaceholders) {
  struct Case {
    std::string id, short_id;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef", "01234567"},
      {"abcde", "abcde"},
      {"", ""},
      {"1234567\xC3\xB1xyz", "1234567"},        // the 8th byte starts ñ: cut before it
      {"123456\xC3\xB1xyz", "123456\xC3\xB1"},  // ñ ends on the 8th byte: kept
      {"12345\xE2\x82\xAC\xE2\x82\xAC", "12345\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(short_group_id(c.id), c.short_id) << c.id;
    EXPECT_EQ(placeholder_group_name(c.id), "grupo_" + c.short_id);
  }
  EXPECT_TRUE(is_placeholder_name("grupo_abc"));
  EXPECT_TRUE(is_placeholder_name("group_"));
  EXPECT_FALSE(is_placeholder_name("Grupo_abc"));
  EXPECT_FALSE(is_placeholder_name("grupo"));
  EXPECT_FALSE(is_placeholder_name("Montaña"));
}

}  // namespace
}  // namespace qb::core::group_id_test
