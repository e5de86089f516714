// Version-4 UUIDs: their form, version and variant bits, and that they do not repeat.
#include "base/src/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace qb::uuid_test {
namespace {

TEST(UuidTest, FormVersionVariantAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string u = uuid_v4();
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        ASSERT_EQ(u[k], '-') << u;
      else
        ASSERT_NE(std::string_view("0123456789abcdef").find(u[k]), std::string_view::npos) << u;
    }
    EXPECT_EQ(u[14], '4') << u;
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace qb::uuid_test
