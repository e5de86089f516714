// The LAN beacon's text: what a node announces, what it believes of a received beacon (only
// LAN addresses of the datagram's own source, at most 8) and the dial budget of beacons.
#include "desktop/src/discovery/lan_beacon.h"

#include <gtest/gtest.h>

#include "p2p/src/core/peer_id.h"

namespace qb::desktop::lan_beacon_test {
namespace {

using namespace discovery;
using boost::asio::ip::make_address_v4;

// Each call makes a new key pair, so two calls give different peers.
PeerId fresh_peer() { return p2p::Keypair::generate().peer_id(); }

// Hands the text over as raw bytes with its length, so a case can carry bytes that are not valid
// UTF-8, such as \xff.
std::optional<LanBeacon> parse(std::string_view text, std::string_view own = "") {
  return parse_lan_beacon(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), own);
}

std::vector<std::string> texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.to_string());
  return out;
}

TEST(LanBeacon, AnnouncesOnlyLanListenAddresses) {
  const std::string peer = fresh_peer().to_base58();
  const std::vector<std::string> listen = {"/ip4/127.0.0.1/tcp/4001", "/ip4/192.168.1.5/tcp/4001",
                                           "/ip6/::1/tcp/4001",       "/ip4/198.51.100.7/tcp/4001",
                                           "/ip4/0.0.0.0/tcp/4001",   "/ip4/192.168.1.5/udp/4002/quic-v1"};
  EXPECT_EQ(build_lan_beacon(peer, listen),
            "QLBM2-LAN/1\n" + peer + "\n/ip4/192.168.1.5/tcp/4001\n/ip4/192.168.1.5/udp/4002/quic-v1\n");
  // With no address left the result is empty, not a beacon of only a header and a peer line.
  EXPECT_EQ(build_lan_beacon(peer, {"/ip4/127.0.0.1/tcp/1", "/ip6/fe80::1/tcp/1", "/ip4/8.8.8.8/tcp/1"}), "");
  auto back = parse(build_lan_beacon(peer, listen));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->peer.to_base58(), peer);
  EXPECT_EQ(texts(back->addrs),
            (std::vector<std::string>{"/ip4/192.168.1.5/tcp/4001", "/ip4/192.168.1.5/udp/4002/quic-v1"}));
}

TEST(LanBeacon, ParsesOnlyWellFormedBeaconsOfOthers) {
  const std::string peer = fresh_peer().to_base58();
  const std::string a = "/ip4/10.0.0.5/tcp/4001";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> addrs;  // empty: no beacon
  };
  // One CR before the LF belongs to the line end, a second one to the line itself: in the CR CR LF
  // case the first address keeps a CR and is dropped, so one address is left of two. A bad address
  // line costs only itself, while a wrong first line, a bad peer id or a byte that is not UTF-8
  // costs the whole beacon.
  const std::vector<Case> cases = {
      {"LF", "QLBM2-LAN/1\n" + peer + "\n" + a + "\n", {a}},
      {"CR LF", "QLBM2-LAN/1\r\n" + peer + "\r\n" + a + "\r\n", {a}},
      {"last line without LF", "QLBM2-LAN/1\n" + peer + "\n" + a, {a}},
      {"CR inside a line", "QLBM2-LAN/1\n" + peer + "\n/ip4/10.0.0.5/tcp/4001\r\r\n" + a + "\n", {a}},
      {"magic with trailing space", "QLBM2-LAN/1 \n" + peer + "\n" + a + "\n", {}},
      {"magic in lower case", "qlbm2-lan/1\n" + peer + "\n" + a + "\n", {}},
      {"no peer line", "QLBM2-LAN/1\n", {}},
      {"a peer id that is none", "QLBM2-LAN/1\nnot-a-peer\n" + a + "\n", {}},
      {"only empty or bad address lines", "QLBM2-LAN/1\n" + peer + "\n\n/ip4/x/tcp/1\n", {}},
      {"lines after a bad one kept in order",
       "QLBM2-LAN/1\n" + peer + "\n/bad\n" + a + "\n\n/ip4/10.0.0.5/udp/9/quic-v1\n",
       {a, "/ip4/10.0.0.5/udp/9/quic-v1"}},
      {"not UTF-8", "QLBM2-LAN/1\n" + peer + "\n" + a + "\n\xff\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = parse(c.text);
    if (c.addrs.empty()) {
      EXPECT_FALSE(b);
    } else {
      ASSERT_TRUE(b);
      EXPECT_EQ(b->peer.to_base58(), peer);
      EXPECT_EQ(texts(b->addrs), c.addrs);
    }
  }
  // Our own beacon back, whatever its addresses.
  EXPECT_FALSE(parse("QLBM2-LAN/1\n" + peer + "\n/ip4/10.9.9.9/tcp/1\n", peer));
}

TEST(LanBeacon, BelievesOnlyLanAddressesOfTheSenderItself) {
  const PeerId peer = fresh_peer();
  const std::string id = peer.to_base58();
  const std::string other = fresh_peer().to_base58();
  LanBeacon b{peer, {}};
  for (const char* t : {"/ip4/10.0.0.5/tcp/4001", "/ip4/127.0.0.1/tcp/4001", "/ip4/198.51.100.7/tcp/4001",
                        "/ip4/10.0.0.6/tcp/4001", "/ip4/10.0.0.5/udp/4002/quic-v1", "/ip6/fd00::5/tcp/1",
                        "/ip4/10.0.0.5/tcp/1/p2p-circuit", "/dns4/lan.example/tcp/1"})
    b.addrs.push_back(Multiaddr::parse(t).value());
  b.addrs.push_back(Multiaddr::parse("/ip4/10.0.0.5/tcp/4003/p2p/" + id).value());
  b.addrs.push_back(Multiaddr::parse("/ip4/10.0.0.5/tcp/4004/p2p/" + other).value());
  // Three of the ten pass. The address must equal the source, and a /p2p/ suffix must name the
  // beacon's own peer: port 4003 stays, port 4004 names another peer and goes. The relay circuit
  // is dropped although its IP matches.
  EXPECT_EQ(texts(beacon_dial_addresses(b, make_address_v4("10.0.0.5"))),
            (std::vector<std::string>{"/ip4/10.0.0.5/tcp/4001", "/ip4/10.0.0.5/udp/4002/quic-v1",
                                      "/ip4/10.0.0.5/tcp/4003/p2p/" + id}));
  // From another source none of them is the sender's own.
  EXPECT_EQ(texts(beacon_dial_addresses(b, make_address_v4("10.0.0.7"))), std::vector<std::string>{});
  // The beacon does list this source address, but it is no LAN address, so matching the source
  // alone is not enough.
  EXPECT_EQ(texts(beacon_dial_addresses(b, make_address_v4("198.51.100.7"))), std::vector<std::string>{});

  // 300 address lines: the first 8 that qualify.
  std::string text = "QLBM2-LAN/1\n" + id + "\n";
  for (int i = 0; i < 300; ++i) text += "/ip4/10.0.0.5/tcp/" + std::to_string(1000 + i) + "\n";
  auto many = parse(text);
  ASSERT_TRUE(many);
  // Parsing keeps every line; the cap applies only when dial addresses are chosen. Ports start at
  // 1000, so the eighth and last one is 1007.
  EXPECT_EQ(many->addrs.size(), 300u);
  const auto dial = beacon_dial_addresses(*many, make_address_v4("10.0.0.5"));
  ASSERT_EQ(dial.size(), kLanBeaconMaxAddresses);
  EXPECT_EQ(dial.back().to_string(), "/ip4/10.0.0.5/tcp/1007");
}

TEST(LanBeacon, DialBudgetPerSenderAndInAll) {
  ManualClock clock;
  LanDialLimiter limiter;
  const PeerId a = fresh_peer();
  EXPECT_TRUE(limiter.admit(a, clock.now()));
  EXPECT_FALSE(limiter.admit(a, clock.now()));
  // One millisecond short of the window the sender is still refused. Refused attempts do not
  // restart the window, or the admit after the next millisecond would fail too.
  clock.advance(kLanDialWindow - std::chrono::milliseconds(1));
  EXPECT_FALSE(limiter.admit(a, clock.now()));
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(limiter.admit(a, clock.now()));

  // 10,000 fresh senders: 16 per window, and the limiter never holds more than that.
  std::size_t admitted = 0;
  for (int i = 0; i < 10'000; ++i) {
    // This also advances at i = 0, ending the window opened above, so the first batch has a full
    // budget. Steps 0, 2000, 4000, 6000 and 8000 make the five windows counted below.
    if (i % 2000 == 0) clock.advance(kLanDialWindow);
    admitted += limiter.admit(fresh_peer(), clock.now());
    EXPECT_LE(limiter.tracked(), kLanDialsPerWindow);
  }
  EXPECT_EQ(admitted, 5 * kLanDialsPerWindow);
}

}  // namespace
}  // namespace qb::desktop::lan_beacon_test
