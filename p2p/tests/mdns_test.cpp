/*
 * Exercises the mDNS message functions and the peer cache. Messages from build_query and
 * build_response are decoded from wire form and then judged by asks_for and parse_response. Two
 * other tests fill a dns::Message by hand to control odd entries, repeats and TTLs exactly. The
 * cache tests take no clock: expiry times and the current time are both passed in as arguments.
 */
#include <gtest/gtest.h>

#include "p2p/src/mdns/messages.h"

namespace qb::p2p::mdns::mdns_test {
namespace {

constexpr const char* kService = "_qlbm3._udp.local.";

Multiaddr ma(std::string_view text) { return Multiaddr::parse(text).value(); }
PeerId some_peer() { return PeerId::from_public_key(Keypair::generate().public_key()); }

TEST(MdnsMessages, QueryAsksForTheService) {
  auto q = dns::decode(build_query(kService));
  ASSERT_TRUE(q);
  EXPECT_TRUE(asks_for(*q, kService));
  // Service names match whatever their letter case and with or without the final dot.
  EXPECT_TRUE(asks_for(*q, "_QLBM3._udp.local"));
  EXPECT_FALSE(asks_for(*q, "_p2p._udp.local."));
}

TEST(MdnsMessages, ResponseCarriesIpv4AddressesOnly) {
  auto peer = some_peer();
  // The IPv6 entry stands between the two IPv4 ones, so the checks below also show that dropping
  // it keeps the order of the rest.
  auto wire = build_response(
      kService, "abc123", peer,
      {ma("/ip4/192.168.1.7/tcp/4001"), ma("/ip6/fe80::1/tcp/4001"), ma("/ip4/10.0.0.2/udp/4001/quic-v1")},
      360s);
  ASSERT_TRUE(wire) << wire.error().text();
  auto m = dns::decode(*wire);
  ASSERT_TRUE(m);
  EXPECT_FALSE(asks_for(*m, kService));
  auto got = parse_response(*m, kService);
  // The addresses passed in carry no peer id; each parsed one ends with it.
  const auto id = "/p2p/" + peer.to_base58();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Announced{peer, ma("/ip4/192.168.1.7/tcp/4001" + id), 360s}));
  EXPECT_EQ(got[1], (Announced{peer, ma("/ip4/10.0.0.2/udp/4001/quic-v1" + id), 360s}));
  EXPECT_TRUE(parse_response(*m, "_other._udp.local").empty());
  // With only an IPv6 address nothing is left to announce, and the build fails instead of giving
  // an empty response.
  EXPECT_FALSE(build_response(kService, "x", peer, {ma("/ip6/::1/tcp/1")}, 360s));
}

TEST(MdnsMessages, DropsMalformedEntries) {
  auto peer = some_peer();
  dns::Message m;
  m.flags = dns::kFlagResponse;
  m.answers.push_back(
      {"_qlbm3._udp.local", dns::RecordType::ptr, 1, 120, std::string("p._qlbm3._udp.local")});
  m.additionals.push_back({"p._qlbm3._udp.local", dns::RecordType::txt, 1, 360,
                           std::vector<std::string>{
                               "dnsaddr=/ip4/10.0.0.1/tcp/1",                         // no peer id
                               "dnsaddr=not an address",                              // not parsed
                               "dnsaddr=/ip6/fe80::1/tcp/1/p2p/" + peer.to_base58(),  // IPv6
                               "other=/ip4/10.0.0.1/tcp/1/p2p/" + peer.to_base58(),   // wrong key
                               "dnsaddr=/ip4/10.0.0.3/tcp/3/p2p/" + peer.to_base58(),
                           }});
  auto got = parse_response(m, kService);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].address, ma("/ip4/10.0.0.3/tcp/3/p2p/" + peer.to_base58()));
  EXPECT_EQ(got[0].ttl, 120s);  // the shorter of the two records
}

TEST(MdnsMessages, RepeatedRecordsDoNotMultiplyTheAnswer) {
  auto peer = some_peer();
  auto addr = "dnsaddr=/ip4/10.0.0.3/tcp/3/p2p/" + peer.to_base58();
  dns::Message m;
  m.flags = dns::kFlagResponse;
  // The smallest TTL is in the middle, so neither the first nor the last PTR record gives the
  // right answer: min(300, 60, 200) is 60, below the TXT record's 360.
  for (std::uint32_t ttl : {300, 60, 200})
    m.answers.push_back(
        {"_qlbm3._udp.local", dns::RecordType::ptr, 1, ttl, std::string("p._qlbm3._udp.local")});
  m.additionals.push_back(
      {"p._qlbm3._udp.local", dns::RecordType::txt, 1, 360, std::vector<std::string>{addr, addr}});
  auto got = parse_response(m, kService);
  ASSERT_EQ(got.size(), 2u);  // one per string, not per string and PTR
  EXPECT_EQ(got[0].ttl, 60s);
  EXPECT_EQ(got[0], got[1]);
}

TEST(MdnsCache, ReportsNewAddressesAndExpiresThem) {
  PeerCache cache;
  auto a = some_peer();
  auto addr = ma("/ip4/10.0.0.1/tcp/1/p2p/" + a.to_base58());
  TimePoint t0{};
  EXPECT_TRUE(cache.insert(a, addr, t0 + 360s));
  // False means the address was already known, yet the later expiry still replaces the old one.
  EXPECT_FALSE(cache.insert(a, addr, t0 + 660s));  // refreshed by the next answer
  EXPECT_EQ(cache.next_expiry(), t0 + 660s);
  // Expiry is inclusive: an entry due at 660s survives 659s and goes at exactly 660s.
  EXPECT_TRUE(cache.expire(t0 + 659s).empty());
  auto gone = cache.expire(t0 + 660s);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0], std::make_pair(a, addr));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.next_expiry(), std::nullopt);
}

}  // namespace
}  // namespace qb::p2p::mdns::mdns_test
