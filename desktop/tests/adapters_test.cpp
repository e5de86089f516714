#include "desktop/src/platform/adapters.h"

#include <gtest/gtest.h>

namespace qb::desktop::platform {
namespace {

TEST(Adapters, LoopbackNeverCountsTowardTheCensus) {
  auto addrs = list_interface_addresses();
  for (const auto& a : addrs) {
    if ((a.ipv4 >> 24) == 127) {
      EXPECT_FALSE(a.counts);  // lo has no hardware address
    }
  }
  for (const auto& s : core::census_of(addrs)) EXPECT_NE(s.network >> 24, 127u);
}

}  // namespace
}  // namespace qb::desktop::platform
