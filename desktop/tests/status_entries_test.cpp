/*
 * Checks the helpers that turn network activity into status entries and display texts. The entry
 * tests send repeated updates to one status cell and then read a snapshot of it, looking at order,
 * in-place replacement and the bound on per-peer entries. The others call conversions on present
 * and absent values, so that nothing stays distinct from false or empty. The time test changes the
 * process-wide TZ variable and has to put it back.
 */
#include "desktop/src/swarm_task/status_entries.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qb::desktop::status_entries_test {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> names_of(const NetworkStatus& s) {
  std::vector<std::string> out;
  for (const auto& e : s.strategies) out.push_back(e.name);
  return out;
}

// Four updates leave three entries: the second AutoNAT report replaces status and detail at index
// 0, while autonat differs in case and is appended as a new name.
TEST(NetworkStatusEntries, UpsertKeepsFirstReportOrderAndMatchesNamesExactly) {
  auto status = make_cell(NetworkStatus{});
  update_network_status(status, "AutoNAT", "pending", "Detectando NAT...");
  update_network_status(status, "Circuit Relay v2", "ok", "Conectado a relay server");
  update_network_status(status, "AutoNAT", "ok", "Peer abierto - acepta conexiones directas");
  update_network_status(status, "autonat", "fail", "x");
  const auto s = status->get();
  ASSERT_EQ(names_of(s), (std::vector<std::string>{"AutoNAT", "Circuit Relay v2", "autonat"}));
  EXPECT_EQ(s.strategies[0].status, "ok");
  EXPECT_EQ(s.strategies[0].detail, "Peer abierto - acepta conexiones directas");
  EXPECT_EQ(s.strategies[2].status, "fail");
  // A missing cell is no failure.
  update_network_status(nullptr, "AutoNAT", "ok", "");
}

// Peers 0 to 149 are reported and 50 to 149 remain: 100 per-peer entries plus the two fixed names
// give 102. External Address is older than all of the peers and still stays first, so age alone
// does not remove an entry.
TEST(NetworkStatusEntries, PerPeerEntriesKeepTheNewestHundredAndFixedNamesStay) {
  auto status = make_cell(NetworkStatus{});
  update_network_status(status, "External Address", "ok", "IP publica: x");
  for (int i = 0; i < 150; ++i) {
    const std::string route = i % 2 ? "RELAY → " : "DIRECT → ";
    update_network_status(status, route + "peer" + std::to_string(i), "ok", "[Dialer] addr");
    if (i == 60) update_network_status(status, "AutoNAT", "pending", "Detectando NAT...");
  }
  // Updating a kept entry neither moves it nor drops anything.
  update_network_status(status, "RELAY → peer149", "pending", "Conectando via relay...");
  const auto s = status->get();
  ASSERT_EQ(s.strategies.size(), 102u);
  EXPECT_EQ(s.strategies.front().name, "External Address");
  std::size_t per_peer = 0;
  for (const auto& e : s.strategies) per_peer += is_per_peer_status_name(e.name);
  EXPECT_EQ(per_peer, kPerPeerStatusBound);
  const auto names = names_of(s);
  EXPECT_EQ(std::count(names.begin(), names.end(), "AutoNAT"), 1);
  // Even numbers were reported as DIRECT, so peer48 is the last DIRECT entry to be dropped and
  // peer50 the first one kept.
  EXPECT_EQ(std::count(names.begin(), names.end(), "DIRECT → peer48"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "DIRECT → peer50"), 1);
  EXPECT_EQ(s.strategies.back().name, "RELAY → peer149");
  EXPECT_EQ(s.strategies.back().status, "pending");
  // Neither an arrow after another word nor a route word without its arrow makes a per-peer name.
  EXPECT_FALSE(is_per_peer_status_name("Nostr → x"));
  EXPECT_FALSE(is_per_peer_status_name("DIRECT"));
}

TEST(ListenAddrParts, SplitsIpTransportAndPortOfTheLastComponents) {
  struct Case {
    const char* addr;
    std::optional<ListenAddrParts> want;
  } cases[] = {
      {"/ip4/203.0.113.5/tcp/4001", ListenAddrParts{"203.0.113.5", "tcp", 4001}},
      {"/ip4/0.0.0.0/udp/0/quic-v1", ListenAddrParts{"0.0.0.0", "udp", 0}},
      {"/ip6/::1/tcp/65535", ListenAddrParts{"::1", "tcp", 65535}},
      {"/dns4/example.org/tcp/4001", std::nullopt},
      {"/ip4/1.2.3.4", std::nullopt},
      // A relayed address names the relay's transport and our own last IP.
      {"/ip4/198.51.100.7/tcp/4003/p2p/12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN/p2p-circuit",
       ListenAddrParts{"198.51.100.7", "tcp", 4003}},
      {"/ip4/1.2.3.4/tcp/1/ip4/5.6.7.8/udp/2", ListenAddrParts{"5.6.7.8", "udp", 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto addr = p2p::Multiaddr::parse(c.addr);
    ASSERT_TRUE(addr);
    EXPECT_EQ(listen_addr_parts(*addr), c.want);
  }
}

TEST(OptionalConversions, GiveTheirTextsOrNothing) {
  const PeerId peer = p2p::Keypair::generate().peer_id();
  const std::string peer_text = peer.to_base58();
  EXPECT_EQ(text_or_none(std::nullopt), "<none>");
  EXPECT_EQ(text_or_none(std::string("x")), "x");
  EXPECT_EQ(name_or_peer(std::nullopt, peer), peer_text);
  EXPECT_EQ(name_or_peer(std::string("Ana"), peer), "Ana");
  EXPECT_EQ(text_or_peer(std::string("boom")), (std::pair<bool, std::string>{true, "boom"}));
  EXPECT_EQ(text_or_peer(peer), (std::pair<bool, std::string>{false, peer_text}));

  EXPECT_EQ(addr_from_tcp(std::string("/ip4/1.2.3.4/tcp/4001/p2p/X")), "/tcp/4001/p2p/X");
  EXPECT_EQ(addr_from_tcp(std::string("/ip4/1.2.3.4/udp/4001/quic-v1")), std::nullopt);
  EXPECT_EQ(addr_from_udp(std::string("/ip4/1.2.3.4/udp/4001/quic-v1")), "/udp/4001/quic-v1");
  EXPECT_EQ(addr_from_udp(std::nullopt), std::nullopt);
  EXPECT_EQ(multiaddr_text(p2p::Multiaddr::parse("/ip4/1.2.3.4/tcp/1").value()), "/ip4/1.2.3.4/tcp/1");
  EXPECT_EQ(multiaddr_text(std::nullopt), std::nullopt);
  // The answer has three states: an optional holding false is not equal to nullopt, so a missing
  // text is not reported as a mismatch.
  EXPECT_EQ(text_equals(std::string("a"), "a"), true);
  EXPECT_EQ(text_equals(std::string("a"), "A"), false);
  EXPECT_EQ(text_equals(std::nullopt, "a"), std::nullopt);

  core::Group g;
  g.name = "Club";
  g.description = "Books";
  EXPECT_EQ(group_name_and_description(g), (std::pair<std::string, std::string>{"Club", "Books"}));
  EXPECT_EQ(group_name_and_description(std::nullopt), std::nullopt);
}

TEST(OptionalConversions, ConnectionChecksReadTheRouteLabels) {
  const ConnectionMap relayed_and_public = {
      {3, {"RELAY:/ip4/203.0.113.1/tcp/4001/p2p/R/p2p-circuit/p2p/X", {}}},
      {7, {"DIRECT:/ip4/203.0.113.9/tcp/4001", {}}},
  };
  const ConnectionMap lan = {{2, {"DIRECT:/ip4/192.168.1.20/tcp/4001", {}}}};
  const ConnectionMap relayed_only = {{4, {"RELAY:/ip4/10.0.0.1/tcp/1/p2p-circuit", {}}}};
  // A label that is only the route word has no address behind it.
  const ConnectionMap bare = {{5, {"DIRECT:", {}}}};

  EXPECT_EQ(connections_summary(&relayed_and_public),
            "conn=3:RELAY:/ip4/203.0.113.1/tcp/4001/p2p/R/p2p-circuit/p2p/X,conn=7:DIRECT:/ip4/203.0.113.9/"
            "tcp/4001");
  EXPECT_EQ(connections_summary(nullptr), std::nullopt);
  EXPECT_EQ(has_direct_connection(&relayed_and_public), true);
  EXPECT_EQ(has_direct_connection(&relayed_only), false);
  EXPECT_EQ(has_direct_connection(nullptr), std::nullopt);
  EXPECT_EQ(has_direct_lan_connection(&relayed_and_public), false);
  EXPECT_EQ(has_direct_lan_connection(&lan), true);
  EXPECT_EQ(has_direct_lan_connection(&relayed_only), false);
  EXPECT_EQ(has_direct_lan_connection(&bare), false);
  EXPECT_EQ(has_direct_lan_connection(nullptr), std::nullopt);
}

TEST(OptionalConversions, LocalTimeOfDayFollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied before the first setenv, since that call may invalidate the pointer getenv returned;
  // afterwards old serves only as a test for null.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2024-03-01 13:45:59 UTC.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'709'300'759));
  // Seconds are cut, not rounded: 13:45:59 stays 13:45.
  EXPECT_EQ(local_hhmm(at), "13:45");
  ::setenv("TZ", "UTC-2", 1);
  ::tzset();
  // POSIX TZ offsets count west of UTC as positive, so UTC-2 is two hours ahead and 13:45 becomes
  // 15:45.
  EXPECT_EQ(local_hhmm(at), "15:45");
  EXPECT_EQ(local_hhmm(std::nullopt), std::nullopt);
  // An unset variable is restored as unset, not as an empty one. The checks above are EXPECTs, so
  // a failed one still reaches this step.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace qb::desktop::status_entries_test
