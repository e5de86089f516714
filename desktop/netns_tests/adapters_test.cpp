#include "desktop/src/platform/adapters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace qb::desktop::platform::adapters_test {
namespace {

// Runs in a namespace whose only interface is lo: nothing there counts.
TEST(Adapters, LoopbackNeverCountsTowardTheCensus) {
  auto addrs = list_interface_addresses();
  for (const auto& a : addrs) {
    if ((a.ipv4 >> 24) == 127) {
      EXPECT_FALSE(a.counts);  // lo has no hardware address
    }
  }
  EXPECT_TRUE(core::census_of(addrs).empty());
}

}  // namespace
}  // namespace qb::desktop::platform::adapters_test

namespace qb::desktop::platform::adapters_test {
namespace {

// A veth pair with an address stands in for a LAN adapter inside the namespace.
TEST(Adapters, AnAddressedLinkJoinsTheCensus) {
  ASSERT_EQ(std::system("ip link add qbv0 type veth peer name qbv1 && ip addr add 10.9.8.1/24 dev qbv0 && "
                        "ip link set qbv0 up && ip link set qbv1 up"),
            0);
  // The kernel reports the carrier a moment after the link comes up, later under load.
  auto addrs = list_interface_addresses();
  for (int i = 0; i < 200 && core::census_of(addrs).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    addrs = list_interface_addresses();
  }
  auto census = core::census_of(addrs);
  ASSERT_EQ(census.size(), 1u);
  EXPECT_EQ(census[0].network, 0x0A090800u);
  EXPECT_EQ(census[0].mask, 0xFFFFFF00u);
  core::set_interface_source(list_interface_addresses);
  core::local_subnet_census();
  EXPECT_TRUE(core::is_acceptable_peer_addr(p2p::Multiaddr::parse("/ip4/10.9.8.7/tcp/4001").value()));
  EXPECT_FALSE(core::is_acceptable_peer_addr(p2p::Multiaddr::parse("/ip4/10.9.9.7/tcp/4001").value()));
  core::set_interface_source(nullptr);
}

}  // namespace
}  // namespace qb::desktop::platform::adapters_test
