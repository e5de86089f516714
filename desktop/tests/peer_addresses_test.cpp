/*
 * Feeds protocol lists, multiaddrs and bootstrap entries to the helpers that judge them and
 * compares each answer with one written out in the test. Addresses start as text, become Multiaddr
 * values through the small helpers below, and are often turned back into text so that a mismatch
 * is readable. No connection is opened: the peers exist only as strings and fresh key pairs. The
 * tests share nothing but constants, except that in the last two the order of inserts within the
 * test decides the outcome, because they fill bounded containers.
 */
#include "desktop/src/swarm_task/peer_addresses.h"

#include <gtest/gtest.h>

#include "desktop/src/network/network_command.h"
#include "desktop/src/swarm_task/identify_state.h"

namespace qb::desktop::peer_addresses_test {
namespace {

// A text that does not parse records a non-fatal failure naming it, and the default Multiaddr lets
// the rest of the test run.
p2p::Multiaddr ma(std::string_view text) {
  auto a = p2p::Multiaddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(p2p::Multiaddr{});
}

std::vector<p2p::Multiaddr> mas(std::initializer_list<std::string_view> texts) {
  std::vector<p2p::Multiaddr> out;
  for (auto t : texts) out.push_back(ma(t));
  return out;
}

// An absent address becomes a text that no multiaddr can have, since those start with a slash, so
// one EXPECT_EQ covers both outcomes.
std::string text_of(const std::optional<p2p::Multiaddr>& a) { return a ? a->to_string() : "<none>"; }

const std::string kRelay = "12D3KooWDpJ7As7BWAwRMfu1VU2WCqNjvq387JEYKDBj4kx6nXTN";

TEST(ProtocolLists, RecogniseStorageRelayAndHubraPeers) {
  struct Case {
    std::vector<std::string> protocols;
    bool vessa, relay, hubra;
  } cases[] = {
      {{}, false, false, false},
      {{"/qlbm3/vessa-query/1.1.0"}, true, false, false},
      {{"/qlbm3/vessa-query/"}, true, false, false},
      {{"/qlbm3/vessa-query"}, false, false, false},
      {{"/ipfs/id/1.0.0", "/qlbm3/circuit/relay/0.2.0/hop"}, false, true, false},
      {{"/libp2p/circuit/relay/0.2.0/hop"}, false, false, false},
      {{"/qlbm3/circuit/relay/0.2.0/hop/"}, false, false, false},
      {{"/qlbm3/hubra-sync/1.0.0"}, false, false, true},
      {{"/quillbeam/hubra-sync/1.0.0"}, false, false, true},
      {{"/quillbeam/pinner-sync/1.0.0"}, false, false, true},
      {{"/qlbm3/hubra-sync/1.0.1", "x/qlbm3/vessa-query/1"}, false, false, false},
  };
  // The storage protocol is matched by its beginning, closing slash included:
  // "/qlbm3/vessa-query/" counts, "/qlbm3/vessa-query" does not, nor does the name after a leading
  // x. Relay and hubra names must match whole, so a final slash or version 1.0.1 fails. One match
  // anywhere in the list is enough, as the relay name in second place shows.
  for (const auto& c : cases) {
    // Calling front() on an empty vector is undefined, so the case without protocols gets a label
    // of its own.
    SCOPED_TRACE(c.protocols.empty() ? "(none)" : c.protocols.front());
    EXPECT_EQ(supports_vessa_query(c.protocols), c.vessa);
    EXPECT_EQ(supports_relay_hop(c.protocols), c.relay);
    EXPECT_EQ(supports_hubra_sync(c.protocols), c.hubra);
  }
}

TEST(ListenAddresses, PickRoutableNonLocalLanAndCircuitAddresses) {
  const auto relay = "/ip4/198.51.100.7/tcp/4003/p2p/" + kRelay;
  const auto mixed =
      mas({"/ip4/127.0.0.1/tcp/1", "/ip4/10.1.2.3/tcp/2", "/ip4/0.0.0.0/tcp/3", "/ip4/192.168.1.4/tcp/4",
           "/ip4/203.0.113.5/udp/5/quic-v1", relay, "/ip6/fe80::1/tcp/6", "/ip6/2001:db8::1/tcp/7"});
  EXPECT_EQ(text_of(first_routable_tcp_addr(mixed)), relay);
  EXPECT_EQ(text_of(first_routable_tcp_addr(mas({"/ip4/172.16.0.1/tcp/1", "/ip4/8.8.8.8/udp/53"}))),
            "<none>");
  EXPECT_EQ(text_of(first_non_local_addr(mixed)), "/ip4/0.0.0.0/tcp/3");
  EXPECT_EQ(text_of(first_non_local_addr(mas({"/ip4/127.0.0.1/tcp/1", "/ip4/10.0.0.1/tcp/1"}))), "<none>");

  std::vector<std::string> routable;
  for (const auto& a : routable_listen_addrs(mixed)) routable.push_back(a.to_string());
  EXPECT_EQ(routable,
            (std::vector<std::string>{"/ip4/203.0.113.5/udp/5/quic-v1", relay, "/ip6/2001:db8::1/tcp/7"}));
  std::vector<std::string> lan;
  for (const auto& a : lan_listen_addrs(mixed)) lan.push_back(a.to_string());
  EXPECT_EQ(lan, (std::vector<std::string>{"/ip4/10.1.2.3/tcp/2", "/ip4/192.168.1.4/tcp/4"}));

  // An address that ends in the relay's own id is still a direct one; the /p2p-circuit part is
  // what marks a path through the relay.
  EXPECT_FALSE(any_addr_is_relay_circuit(mixed));
  EXPECT_TRUE(any_addr_is_relay_circuit(mas({"/ip4/1.2.3.4/tcp/1", relay + "/p2p-circuit"})));
  EXPECT_FALSE(any_addr_is_relay_circuit({}));
}

TEST(ListenAddresses, AConnectionIsRoutedAtAnAddressThePeerListensOn) {
  const auto listens = mas({"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/udp/4002/quic-v1", "/ip4/10.0.0.5/tcp/4001",
                            "/ip4/127.0.0.1/tcp/4003"});
  auto texts = [](const std::vector<p2p::Multiaddr>& v) {
    std::vector<std::string> out;
    for (const auto& a : v) out.push_back(a.to_string());
    return out;
  };
  const struct {
    bool we_dialed;
    const char* remote;
    std::vector<std::string> want;
  } cases[] = {
      // What we dialed is where it listens, whatever it announces.
      {true, "/ip4/127.0.0.1/tcp/4001", {"/ip4/127.0.0.1/tcp/4001"}},
      {true, "/ip4/198.51.100.9/tcp/7000", {"/ip4/198.51.100.9/tcp/7000"}},
      // It dialed us from a source port: its listen addresses on that IP and transport stand in.
      {false, "/ip4/127.0.0.1/tcp/51234", {"/ip4/127.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4003"}},
      {false, "/ip4/127.0.0.1/udp/51234/quic-v1", {"/ip4/127.0.0.1/udp/4002/quic-v1"}},
      {false, "/ip4/10.0.0.5/tcp/40000", {"/ip4/10.0.0.5/tcp/4001"}},
      // From an IP it announces nothing on (a NAT's): nothing enters.
      {false, "/ip4/203.0.113.1/tcp/51234", {}},
      {false, "/dns4/example.org/tcp/51234", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(dialable_addrs(c.we_dialed, ma(c.remote), listens)), c.want) << c.remote;
  // With no listen addresses known, the source port is not used as a fallback.
  EXPECT_TRUE(dialable_addrs(false, ma("/ip4/127.0.0.1/tcp/51234"), {}).empty());
}

TEST(BootstrapEntries, AreFoundByStatusPeerIdUrlOrTheirTcpAddress) {
  const std::vector<EndpointStatus> entries = {
      {"https://198.51.100.7:4003", "pending", std::nullopt},
      {"/ip4/203.0.113.1/tcp/4001", "ok", std::nullopt},
      {"seed.example.org:4001", "fail", std::nullopt},
      {"/ip4/203.0.113.2/tcp/4001", "ok", kRelay},
  };
  // Entries 1 and 3 are both ok and the lower index wins. The next line shows that the status is
  // compared with its case.
  EXPECT_EQ(find_ok_entry(entries), 1u);
  EXPECT_EQ(find_ok_entry({{"a", "OK", std::nullopt}}), std::nullopt);
  EXPECT_EQ(find_peer_entry_by_id(entries, kRelay), 3u);
  EXPECT_EQ(find_peer_entry_by_id(entries, "12D3KooWOther"), std::nullopt);

  struct Case {
    const char* what;
    std::string peer, addr;
    std::optional<std::size_t> want;
  } cases[] = {
      {"by peer id before any url", kRelay, "/ip4/198.51.100.7/tcp/4003", 0},
      {"a url whose TCP address occurs in the relay's address", "other",
       "/ip4/198.51.100.7/tcp/4003/p2p/" + kRelay, 0},
      {"the url itself", "other", "/ip4/203.0.113.1/tcp/4001", 1},
      {"host names are not resolved", "other", "/ip4/93.184.216.34/tcp/4001", std::nullopt},
      {"another port", "other", "/ip4/198.51.100.7/tcp/4004", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_peer_entry_matching(entries, c.peer, c.addr), c.want);
  }
  EXPECT_EQ(find_peer_entry_matching({}, kRelay, "x"), std::nullopt);
}

TEST(ObservedAddresses, AreClassifiedAgainstOurListenPorts) {
  // Ports are kept per transport and the listening IP is dropped, so the wildcard address
  // contributes too. The DNS entry adds nothing, which is why port 9 is missing from the set.
  const ListenPorts ours = listen_ports(
      mas({"/ip4/0.0.0.0/tcp/4001", "/ip4/0.0.0.0/udp/4001/quic-v1", "/dns4/example.org/tcp/9"}));
  EXPECT_EQ(ours, (ListenPorts{{"tcp", 4001}, {"udp", 4001}}));
  const std::string one = "/p2p/" + kRelay;
  struct Case {
    std::string observed;
    ObservedAddr want;
  } cases[] = {
      {"/ip4/203.0.113.5/tcp/4001", ObservedAddr::stable},
      {"/ip4/203.0.113.5/udp/4001/quic-v1", ObservedAddr::stable},
      {"/ip4/203.0.113.5/tcp/51000", ObservedAddr::ephemeral},
      {"/ip4/203.0.113.5/udp/51000/quic-v1", ObservedAddr::ephemeral},
      {"/ip4/192.168.1.5/tcp/51000", ObservedAddr::private_},
      {"/ip4/127.0.0.1/tcp/4001", ObservedAddr::private_},
      {"/dns4/example.org/tcp/4001", ObservedAddr::unsplit},
      {"/ip4/203.0.113.5", ObservedAddr::unsplit},
      {"/ip4/203.0.113.5/tcp/4001" + one, ObservedAddr::stable},
      {"/ip4/203.0.113.5/tcp/4001" + one + one, ObservedAddr::malformed},
      {"/ip4/203.0.113.5/tcp/4001" + one + one + "/p2p-circuit", ObservedAddr::malformed},
      {"/ip4/203.0.113.5/tcp/4001" + one + "/p2p-circuit" + one, ObservedAddr::stable},
      // Rejected before the private test: two peers in it are wrong wherever it points.
      {"/ip4/10.0.0.1/tcp/1" + one + one, ObservedAddr::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.observed);
    EXPECT_EQ(classify_observed_addr(ma(c.observed), ours), c.want);
  }
}

TEST(IdentifyBookkeeping, FilteredPeersStartAgainAtTheirBound) {
  FilteredPeers filtered(3);
  std::vector<PeerId> peers;
  for (int i = 0; i < 4; ++i) peers.push_back(p2p::Keypair::generate().peer_id());
  // Reaching the bound clears nothing yet; the insert after it does.
  for (int i = 0; i < 3; ++i) filtered.insert(peers[i]);
  EXPECT_EQ(filtered.size(), 3u);
  // Even a member already recorded empties a full set.
  filtered.insert(peers[0]);
  // The set was emptied before peers[0] went in, so peers[1] is forgotten as well.
  EXPECT_EQ(filtered.size(), 1u);
  EXPECT_TRUE(filtered.contains(peers[0]));
  EXPECT_FALSE(filtered.contains(peers[1]));
  EXPECT_EQ(FilteredPeers::kBound, 8192u);
}

TEST(IdentifyBookkeeping, BoundedMapsEvictTheKeyStoredLongestAgo) {
  OldestFirstMap<std::string, int> map(2);
  EXPECT_EQ(map.store("a", 1), std::nullopt);
  EXPECT_EQ(map.store("b", 2), std::nullopt);
  // Storing "a" again renews it, so "b" is now the oldest.
  EXPECT_EQ(map.store("a", 3), std::nullopt);
  // The value pushed out is handed back, here the 2 of "b". A nullopt above means that nothing
  // left the map, even when "a" had its value replaced.
  EXPECT_EQ(map.store("c", 4), 2);
  ASSERT_NE(map.find("a"), nullptr);
  EXPECT_EQ(*map.find("a"), 3);
  EXPECT_EQ(map.find("b"), nullptr);
  EXPECT_EQ(map.size(), 2u);
  map.erase("a");
  // Erasing "a" freed a place, so "d" joins "c" without an eviction.
  EXPECT_EQ(map.store("d", 5), std::nullopt);
  EXPECT_EQ(map.size(), 2u);
}

}  // namespace
}  // namespace qb::desktop::peer_addresses_test
