/*
 * Checks how address texts are classified, ordered for dialling, built from typed hosts and
 * accepted from peers, and how the census of local subnets is made and refreshed. Acceptance
 * depends on an environment variable and on the stored census, both shared by the whole process,
 * so the fixture resets them around each of its tests. Tests that install an interface source put
 * it back to null at their end. Host names go through a fake resolver and the refresher through a
 * manual clock; the last test listens on a real loopback socket.
 */
#include "core/src/node/address_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/src/node/address_filter.h"

namespace qb::core::address_rules_test {
namespace {

const std::string kRelay = "12D3KooWP7CwQswqLKZbwvYd9wrEynnL9F2aKVP1X9huNASBTuqj";
const std::string kOther = "12D3KooWPCyWnZCXR3VGdrQjLr5d8TBaAHD956XZvo6xoCXYB5AR";
const std::string kTarget = "12D3KooWCA1QAA6ZDGpD8PkhBcL3JHvUu8yQk7J8cEUuiJPfnKrG";

RelaySet relays_of(std::initializer_list<std::string> ids) {
  RelaySet s;
  // value() throws on a text that does not parse, so a mistyped id fails the test instead of
  // leaving the set short.
  for (const auto& i : ids) s.insert(p2p::PeerId::parse(i).value());
  return s;
}

TEST(AddressText, PrivateLanAndNonRoutableVerdicts) {
  struct Case {
    std::string addr;
    bool is_private, lan, nonroutable6;
  };
  // The 172 rows pin the private block to second octets 16 to 31: 172.25 is inside, while 172.2,
  // 172.32 and 172.200 are not, which a loose text prefix would get wrong. Loopback counts as
  // private but not as LAN. In the circuit row the address after the circuit decides, although the
  // one in front is public.
  const Case cases[] = {
      {"/ip4/10.1.2.3/tcp/4001", true, true, false},
      {"/ip4/127.0.0.1/tcp/4001", true, false, false},
      {"/ip4/0.0.0.0/tcp/0", true, false, false},
      {"/ip4/172.16.0.1/tcp/1", true, true, false},
      {"/ip4/172.25.0.1/tcp/1", true, true, false},
      {"/ip4/172.31.255.1/tcp/1", true, true, false},
      {"/ip4/172.2.0.1/tcp/1", false, false, false},
      {"/ip4/172.32.0.1/tcp/1", false, false, false},
      {"/ip4/172.200.0.1/tcp/1", false, false, false},
      {"/ip4/192.168.1.5/tcp/1", true, true, false},
      {"/ip4/169.254.1.1/tcp/1", false, false, false},
      {"/ip4/100.64.0.1/tcp/1", false, false, false},
      {"/ip4/198.51.100.7/tcp/4001", false, false, false},
      {"/ip4/198.51.100.7/tcp/1/p2p/" + kRelay + "/p2p-circuit/ip4/10.0.0.1", true, true, false},
      {"/ip6/fd00::1/tcp/1", false, false, true},
      {"/ip6/fe80::1/tcp/1", true, false, true},
      {"/ip6/::1/tcp/1", true, false, true},
      {"/ip6/2001:0:1::1/tcp/1", false, false, true},
      {"/ip6/2002:c000::1/tcp/1", false, false, true},
      {"/ip6/2606:4700::1/tcp/1", false, false, false},
      {"not an address", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_private_addr(c.addr), c.is_private) << c.addr;
    EXPECT_EQ(is_lan_addr(c.addr), c.lan) << c.addr;
    EXPECT_EQ(is_nonroutable_ip6_addr(c.addr), c.nonroutable6) << c.addr;
  }
}

TEST(AddressText, RelayOfKnownRelay) {
  auto relays = relays_of({kRelay});
  const std::string base = "/ip4/198.51.100.7/tcp/4001";
  // An address without a circuit passes whatever the set holds; only circuit addresses have a
  // relay to look up.
  EXPECT_TRUE(is_relay_addr_of_known_relay(base, relays));
  EXPECT_TRUE(is_relay_addr_of_known_relay(base + "/p2p/" + kRelay + "/p2p-circuit/p2p/" + kTarget, relays));
  EXPECT_FALSE(is_relay_addr_of_known_relay(base + "/p2p/" + kOther + "/p2p-circuit/p2p/" + kTarget, relays));
  // With no peer id in front of the circuit there is no relay to match, so the answer is false.
  EXPECT_FALSE(is_relay_addr_of_known_relay(base + "/p2p-circuit/p2p/" + kTarget, relays));
  EXPECT_FALSE(is_relay_addr_of_known_relay("/garbage/p2p-circuit", relays));
  // Only the peer before the first circuit is the relay.
  EXPECT_FALSE(is_relay_addr_of_known_relay(base + "/p2p/" + kOther + "/p2p-circuit/p2p/" + kRelay, relays));
}

TEST(AddressText, DialableAddressesAreOrderedLanPublicRelay) {
  auto relays = relays_of({kRelay});
  const std::string A = "/ip4/198.51.100.7/tcp/4001";
  const std::string B = "/ip4/203.0.113.1/tcp/4001/p2p/" + kRelay + "/p2p-circuit/p2p/" + kTarget;
  const std::string C = "/ip4/192.168.1.2/tcp/4001";
  const std::string D = "/ip4/127.0.0.1/tcp/4001";
  const std::string E = "/ip4/203.0.113.2/tcp/4001/p2p/" + kOther + "/p2p-circuit/p2p/" + kTarget;
  const std::string F = "/ip4/10.0.0.9/tcp/4001";
  auto out = filter_dialable_addrs({A, B, C, D, E, F, "junk"}, relays);
  std::vector<std::string> texts;
  for (const auto& m : out) texts.push_back(m.to_string());
  // C and F are LAN and keep their input order, A is public and B goes through the known relay.
  // Dropped are D (loopback), E (unknown relay) and the text that does not parse.
  EXPECT_EQ(texts, (std::vector<std::string>{C, F, A, B}));
  // Link-local stays dialable here, although is_acceptable_peer_addr refuses that range in a later
  // test.
  EXPECT_EQ(filter_dialable_addrs({"/ip4/169.254.1.1/tcp/1"}, relays).size(), 1u);
}

// Knows a single name and ignores its second argument, so the results do not depend on the
// machine's DNS.
std::optional<std::string> fake_resolver(const std::string& host, const std::string&) {
  if (host == "node.example") return "198.51.100.9";
  return std::nullopt;
}

TEST(AddressText, TypedHostsBecomeTcpMultiaddrs) {
  struct Case {
    const char* typed;
    std::optional<std::string> want;
  };
  // A missing port becomes 4001, even after an https scheme, and 70000 fails because ports end at
  // 65535. Outer spaces, a trailing slash and repeated schemes are removed. A text that starts
  // with a slash has to parse as a multiaddr and is not tried as a host name.
  const Case cases[] = {
      {"https://198.51.100.7:8080/", "/ip4/198.51.100.7/tcp/8080"},
      {"198.51.100.7", "/ip4/198.51.100.7/tcp/4001"},
      {"  /ip4/198.51.100.7/tcp/9/p2p/12D3KooWP7CwQswqLKZbwvYd9wrEynnL9F2aKVP1X9huNASBTuqj/  ",
       "/ip4/198.51.100.7/tcp/9/p2p/12D3KooWP7CwQswqLKZbwvYd9wrEynnL9F2aKVP1X9huNASBTuqj"},
      {"198.51.100.7:abc", std::nullopt},
      {"198.51.100.7:70000", std::nullopt},
      {"no-such-host.invalid", std::nullopt},
      {"http://https://198.51.100.7", "/ip4/198.51.100.7/tcp/4001"},
      {"node.example:4100", "/ip4/198.51.100.9/tcp/4100"},
      {"/not/a/multiaddr", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = url_to_tcp_multiaddr(c.typed, fake_resolver);
    EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, c.want) << c.typed;
  }
}

TEST(AddressText, CandidateAddresses) {
  EXPECT_EQ(candidate_tcp_p2p_addr("198.51.100.7", 4001, kRelay)->to_string(),
            "/ip4/198.51.100.7/tcp/4001/p2p/" + kRelay);
  // Only an IP literal is taken: a host name gives no candidate, even one the fake resolver above
  // would know.
  EXPECT_FALSE(candidate_tcp_p2p_addr("node.example", 4001, kRelay));
  EXPECT_FALSE(candidate_tcp_p2p_addr("198.51.100.7", 4001, "not-a-peer"));
}

class AcceptableAddr : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUILLNODE_ALLOW_LOOPBACK");
    set_local_subnets({});
  }
  // Runs the same reset again, so no switch or census leaks into tests that do not use this
  // fixture.
  void TearDown() override { SetUp(); }
  static bool ok(const std::string& text) {
    return is_acceptable_peer_addr(p2p::Multiaddr::parse(text).value());
  }
};

TEST_F(AcceptableAddr, LoopbackNeedsTheSwitch) {
  EXPECT_FALSE(ok("/ip4/127.0.0.1/tcp/4001"));
  ::setenv("QUILLNODE_ALLOW_LOOPBACK", "", 1);
  // Being set is what counts: an empty value already admits loopback.
  EXPECT_TRUE(ok("/ip4/127.0.0.1/tcp/4001"));
  ::setenv("QUILLNODE_ALLOW_LOOPBACK", "\xff", 1);  // not valid Unicode: as if unset
  EXPECT_FALSE(ok("/ip4/127.0.0.1/tcp/4001"));
}

TEST_F(AcceptableAddr, PrivateRangesFollowTheCensus) {
  const std::string home = "/ip4/192.168.1.20/tcp/4001";
  const std::string cgnat = "/ip4/100.64.3.4/tcp/4001";
  EXPECT_TRUE(ok(home));  // an empty census admits every private address
  EXPECT_TRUE(ok(cgnat));
  set_local_subnets(census_of({{0xC0A80105, 24, true}}));  // 192.168.1.5/24
  EXPECT_TRUE(ok(home));
  EXPECT_FALSE(ok(cgnat));
  EXPECT_FALSE(ok("/ip4/10.0.0.1/tcp/1"));
  set_local_subnets(census_of({{0x0A000001, 8, true}}));  // 10.0.0.1/8
  EXPECT_FALSE(ok(home));
  EXPECT_TRUE(ok("/ip4/100.200.1.1/tcp/1"));              // outside 100.64/10: public
  // Prefix 0 means mask 0, and any address masked with 0 equals the subnet 0. It deserves its own
  // case because shifting a 32-bit value by 32 to build the mask is undefined in C++.
  set_local_subnets(census_of({{0x0A000001, 0, true}}));  // a /0 interface admits everything
  EXPECT_TRUE(ok(home));
}

TEST_F(AcceptableAddr, FixedRefusalsAndAcceptances) {
  EXPECT_FALSE(ok("/ip4/0.0.0.0/tcp/1"));
  EXPECT_FALSE(ok("/ip4/169.254.9.9/tcp/1"));
  EXPECT_FALSE(ok("/ip6/2606:4700::1/tcp/443"));  // every IPv6 address
  // The part after the circuit is judged too: a public address in front does not excuse the IPv6
  // one behind it.
  EXPECT_FALSE(ok("/ip4/198.51.100.7/tcp/1/p2p/" + kRelay + "/p2p-circuit/ip6/::1"));
  EXPECT_TRUE(ok("/ip4/198.51.100.7/tcp/4001"));
  EXPECT_TRUE(ok("/ip4/198.51.100.7/tcp/1/p2p/" + kRelay + "/p2p-circuit/p2p/" + kTarget));
  EXPECT_TRUE(ok("/dns4/node.example/tcp/4001"));
  EXPECT_TRUE(ok("/p2p/" + kRelay + "/p2p-circuit/p2p/" + kTarget));
}

TEST(SubnetCensus, SortsDeduplicatesAndSkipsWhatDoesNotCount) {
  auto c = census_of({{0xC0A80105, 24, true},
                      {0xC0A80177, 24, true},  // same subnet: one entry
                      {0x0A000001, 8, true},
                      {0x7F000001, 8, true},     // loopback
                      {0xA9FE0101, 16, true},    // link-local
                      {0xAC100001, 40, true},    // prefix clamped to 32
                      {0x0B000001, 8, false}});  // interface does not count
  // Seven interfaces leave three entries in ascending numeric order, each stored as address &
  // mask. 0xC0A80105 and 0xC0A80177 both become 0xC0A80100, and the clamped prefix gives a full
  // mask that keeps 0xAC100001 whole.
  EXPECT_EQ(c, (std::vector<LocalSubnet>{
                   {0x0A000000, 0xFF000000}, {0xAC100001, 0xFFFFFFFF}, {0xC0A80100, 0xFFFFFF00}}));
}

TEST(SubnetCensus, RecomputesFromTheInterfaceSource) {
  set_interface_source([] { return std::vector<InterfaceAddress>{{0xC0A80105, 24, true}}; });
  local_subnet_census();
  EXPECT_EQ(local_subnets(), (std::vector<LocalSubnet>{{0xC0A80100, 0xFFFFFF00}}));
  set_interface_source([] { return std::vector<InterfaceAddress>{}; });
  // An empty result replaces the earlier census instead of leaving the old subnet in force.
  local_subnet_census();
  EXPECT_TRUE(local_subnets().empty());
  set_interface_source(nullptr);
}

TEST(SubnetCensus, RefresherRunsEverySixtySecondsAfterStart) {
  ManualClock clock;
  asio::io_context io;
  int calls = 0;
  set_interface_source([&] {
    ++calls;
    return std::vector<InterfaceAddress>{};
  });
  asio::co_spawn(io, run_census_refresher(clock), asio::detached);
  io.poll();
  // The first poll runs the refresher up to its wait, so zero calls shows that it does not take a
  // census on starting.
  EXPECT_EQ(calls, 0);
  clock.advance(std::chrono::seconds(60));
  io.poll();
  EXPECT_EQ(calls, 1);
  clock.advance(std::chrono::seconds(600));  // missed ticks are skipped, not made up
  io.poll();
  // 600 seconds span ten periods, yet only one more call is made.
  EXPECT_EQ(calls, 2);
  // The source refers to the local counter, so it must be removed before the test returns.
  set_interface_source(nullptr);
}

}  // namespace
}  // namespace qb::core::address_rules_test

#include "net/tcp/src/tcp_transport.h"

namespace qb::core::address_rules_test {
namespace {

TEST(AddressFilterTransportTest, RefusedDialOpensNoSocketButListeningWorks) {
  ::unsetenv("QUILLNODE_ALLOW_LOOPBACK");
  asio::io_context io;
  auto tcp = net::TcpTransport::create(io.get_executor());
  AddressFilterTransport filtered(tcp);
  int events = 0;
  ASSERT_TRUE(filtered.listen(1, p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0").value(),
                              [&](p2p::ListenerId, p2p::TransportEvent) { ++events; }));
  std::optional<std::string> error;
  // The lambda is passed uncalled, so that asio keeps it and its captures alive while the
  // coroutine is suspended.
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        auto target = p2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/9").value();
        auto r = co_await filtered.dial(target, p2p::PortUse::fresh);
        if (!r) error = r.error().text();
      },
      asio::detached);
  // The listener stays open, so a plain run() would not return; the time limit ends the wait.
  io.run_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(error);
  // The text names the address as unsupported rather than reporting a failed connection, which
  // shows that the filter answered before the TCP transport tried to connect.
  EXPECT_EQ(*error, "Multiaddr is not supported: /ip4/127.0.0.1/tcp/9");
  EXPECT_GE(events, 1);  // the listener reported its address
  filtered.remove_listener(1);
}

}  // namespace
}  // namespace qb::core::address_rules_test
