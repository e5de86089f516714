/*
 * Checks address detection over AutoNAT: the protobuf messages, the tracker that turns probe
 * results into a status, the rules for picking servers and admitting clients, and the texts of
 * events. Nothing here opens a socket or waits; times are passed in as offsets from a zero
 * `TimePoint`, so the intervals and windows under test are exact. The messages are checked both by
 * round trip and against hand-built bytes, since a round trip alone would miss a mistake made the
 * same way in both directions.
 */
#include <gtest/gtest.h>

#include "p2p/src/autonat/events.h"
#include "p2p/src/autonat/messages.h"
#include "p2p/src/autonat/nat_status.h"

namespace qb::p2p::autonat::autonat_test {
namespace {

// `value()` throws when the text does not parse, so a mistyped literal fails the test instead of
// yielding an empty address.
Multiaddr ma(std::string_view text) { return Multiaddr::parse(text).value(); }
// Makes a new key on each call, so two calls give two different peers; the limiter and picker
// tests depend on that.
PeerId some_peer() { return PeerId::from_public_key(Keypair::generate().public_key()); }

TEST(AutonatMessages, RoundTrip) {
  DialRequest req{some_peer().to_bytes(), {ma("/ip4/1.2.3.4/tcp/4001"), ma("/ip6/2001:4860::1/tcp/1")}};
  DialResponse ok{ResponseStatus::ok, "dialed", ma("/ip4/1.2.3.4/tcp/4001")};
  DialResponse refused{ResponseStatus::dial_refused, std::nullopt, std::nullopt};
  // The refused response has neither text nor address, so this also checks that absent optional
  // fields come back as absent.
  for (const Message& m : {Message{req}, Message{ok}, Message{refused}}) {
    auto back = decode(encode(m));
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
  }
}

TEST(AutonatMessages, SkipsUnknownAddressesInARequest) {
  // PeerInfo with one valid address and one of an unknown protocol code (0x99 0x01).
  Bytes peer{0x0a, 0x01, 0x07};
  auto good = ma("/ip4/1.2.3.4/tcp/1").to_bytes();
  // Tag 0x12 is field 2, length-delimited. The sizes fit in one byte because they stay below 128:
  // the address takes 8 bytes, `peer` ends at 3 + 10 + 5 = 18, and `dial` at 20.
  peer.insert(peer.end(), {0x12, static_cast<std::uint8_t>(good.size())});
  peer.insert(peer.end(), good.begin(), good.end());
  peer.insert(peer.end(), {0x12, 0x03, 0x99, 0x01, 0x00});
  Bytes dial{0x0a, static_cast<std::uint8_t>(peer.size())};
  dial.insert(dial.end(), peer.begin(), peer.end());
  // 0x08 0x00 sets field 1, the message type, to 0 for a dial; the body follows as field 2.
  Bytes msg{0x08, 0x00, 0x12, static_cast<std::uint8_t>(dial.size())};
  msg.insert(msg.end(), dial.begin(), dial.end());
  auto m = decode(msg);
  ASSERT_TRUE(m) << m.error().text();
  auto& d = std::get<DialRequest>(*m);
  EXPECT_EQ(d.peer_id, Bytes{0x07});
  // The unknown address is dropped alone: the message still decodes and the good address is kept.
  ASSERT_EQ(d.addrs.size(), 1u);
  EXPECT_EQ(d.addrs[0].to_string(), "/ip4/1.2.3.4/tcp/1");
}

TEST(AutonatMessages, RefusesMalformedMessages) {
  // In these bytes 0x08 is field 1 as a varint, 0x12 field 2 and 0x1a field 3, both
  // length-delimited. The truncated case announces a 9-byte body but brings one byte, and the bad
  // address is a lone 0x99, a varint whose continuation bit promises another byte.
  struct Case {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"no type", {0x12, 0x00}},
      {"unknown type", {0x08, 0x05}},
      {"dial without body", {0x08, 0x00}},
      {"response without body", {0x08, 0x01}},
      {"response without status", {0x08, 0x01, 0x1a, 0x00}},
      {"unknown status", {0x08, 0x01, 0x1a, 0x02, 0x08, 0x07}},
      {"bad response address", {0x08, 0x01, 0x1a, 0x05, 0x08, 0x00, 0x1a, 0x01, 0x99}},
      {"truncated", {0x08, 0x00, 0x12, 0x09, 0x0a}},
      {"type as bytes", {0x0a, 0x00}},
      {"dial without peer", {0x08, 0x00, 0x12, 0x00}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.wire)) << c.what;
}

TEST(AutonatStatus, ConfidenceRisesWithAgreementAndGuardsAgainstFlips) {
  NatTracker t{Config{}};
  EXPECT_EQ(t.status().text(), "Unknown");
  EXPECT_EQ(t.next_interval(), 30s);
  auto addr = ma("/ip4/1.2.3.4/tcp/4001");
  // `record` returns the previous status when the status changes, and nothing when it stays the
  // same.
  auto old = t.record({true, addr});
  ASSERT_TRUE(old);
  EXPECT_EQ(old->text(), "Unknown");
  EXPECT_EQ(t.status().text(), "Public(/ip4/1.2.3.4/tcp/4001)");
  // The first result only set the status and left confidence at 0, so each repeat adds one: 1, 2,
  // 3. The interval stays at 30 s until confidence reaches 3, then becomes 60 s.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(t.record({true, addr}));
    EXPECT_EQ(t.confidence(), i);
    EXPECT_EQ(t.next_interval(), i < 3 ? 30s : 60s);
  }
  // Confidence is capped at 3, so a long run of agreement cannot delay a later flip any further.
  EXPECT_FALSE(t.record({true, addr}));
  EXPECT_EQ(t.confidence(), 3);
  // Three disagreeing probes use up the confidence; the fourth flips the status.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(t.record({false, std::nullopt}));
  // Confidence went 3, 2, 1, 0 without a change of status; with none left, this result flips it.
  // The new status starts again at confidence 0 and the short interval.
  auto flipped = t.record({false, std::nullopt});
  ASSERT_TRUE(flipped);
  EXPECT_EQ(flipped->kind, NatStatus::Kind::public_);
  EXPECT_EQ(t.status().text(), "Private");
  EXPECT_EQ(t.confidence(), 0);
  EXPECT_EQ(t.next_interval(), 30s);
}

TEST(AutonatStatus, GlobalAddressRules) {
  struct Case {
    const char* ip;
    bool global;
  } cases[] = {
      {"8.8.8.8", true},          {"1.2.3.4", true},      {"10.1.2.3", false},    {"172.16.0.1", false},
      {"172.32.0.1", true},       {"192.168.1.1", false}, {"127.0.0.1", false},   {"169.254.1.1", false},
      {"100.64.0.1", false},      {"100.128.0.1", true},  {"0.0.0.0", false},     {"192.0.2.1", false},
      {"198.18.0.1", false},      {"203.0.113.9", false}, {"224.0.0.251", false}, {"255.255.255.255", false},
      {"2001:4860::1", true},     {"::1", false},         {"fe80::1", false},     {"fd00::1", false},
      {"2001:db8::1", false},     {"ff02::fb", false},    {"::", false},          {"::ffff:8.8.8.8", true},
      {"::ffff:10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_global_ip(boost::asio::ip::make_address(c.ip)), c.global) << c.ip;
}

TEST(AutonatStatus, ServersAreGlobalPeersEachOncePerPeriod) {
  Config c;
  ServerPicker picker(c);
  auto a = some_peer(), b = some_peer(), local = some_peer();
  std::vector<std::pair<PeerId, Multiaddr>> connected{
      {local, ma("/ip4/192.168.1.5/tcp/1")}, {a, ma("/ip4/8.8.8.8/tcp/1")}, {b, ma("/ip4/9.9.9.9/tcp/1")}};
  TimePoint t0{};
  // `local` comes first in the list but is passed over, because its address is not global.
  EXPECT_EQ(picker.pick(connected, t0), a);
  EXPECT_EQ(picker.pick(connected, t0 + 30s), b);
  // Both global peers have been used and neither is free yet. By 90 s `a`, used at 0 s, is free
  // again.
  EXPECT_EQ(picker.pick(connected, t0 + 60s), std::nullopt);
  EXPECT_EQ(picker.pick(connected, t0 + 90s), a);

  c.only_global_ips = false;
  // A new picker has no record of earlier picks, so list order decides, and `local` now qualifies.
  ServerPicker lax(c);
  EXPECT_EQ(lax.pick(connected, t0), local);

  // The rule is a setting; relayed connections never serve.
  Config only_local;
  only_local.is_global = [](const boost::asio::ip::address& ip) { return ip.to_string() == "192.168.1.5"; };
  ServerPicker picky(only_local);
  EXPECT_EQ(picky.pick(connected, t0), local);
  auto relayed = ma("/ip4/8.8.8.8/tcp/1/p2p/" + a.to_base58() + "/p2p-circuit");
  // The address is on a global IP and the picker is new, so only the circuit part can rule this
  // peer out.
  EXPECT_EQ(ServerPicker(c).pick({{b, relayed}}, t0), std::nullopt);
}

TEST(AutonatServer, LimitsProbesPerPeerAndOverall) {
  Config c;
  ServerLimiter limiter(c);
  TimePoint t0{};
  auto a = some_peer();
  // Probes at 0, 10 and 20 ms use up the peer's allowance, so the one at 500 ms is refused. At 1 s
  // the first no longer counts and there is room again.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter.admit(a, t0 + i * 10ms));
  EXPECT_FALSE(limiter.admit(a, t0 + 500ms));
  EXPECT_TRUE(limiter.admit(a, t0 + 1s));
  int admitted = 1;  // a's probe at 1 s
  // A new peer each time keeps the per-peer limit out of play. Of these 40 probes 29 get in, which
  // with the one from `a` makes the overall limit of 30.
  for (int i = 0; i < 40; ++i)
    if (limiter.admit(some_peer(), t0 + 1s + i * 1ms)) ++admitted;
  EXPECT_EQ(admitted, 30);
  EXPECT_TRUE(limiter.admit(some_peer(), t0 + 2s + 500ms));
}

TEST(AutonatServer, DialsBackOnlyTheObservedIp) {
  Config c;
  std::vector<Multiaddr> requested{ma("/ip4/8.8.8.8/tcp/1/p2p/" + some_peer().to_base58()),
                                   ma("/ip4/10.0.0.1/tcp/2"), ma("/ip4/8.8.8.8/tcp/3"),
                                   ma("/ip4/8.8.8.8/tcp/3")};
  auto got = dial_back_addresses(c, ma("/ip4/8.8.8.8/tcp/5555"), requested);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (std::vector<Multiaddr>{ma("/ip4/8.8.8.8/tcp/1"), ma("/ip4/8.8.8.8/tcp/3")}));

  // Refused although the addresses match, since the observed IP is not global; the next call fails
  // because no requested address has the observed IP.
  EXPECT_FALSE(dial_back_addresses(c, ma("/ip4/192.168.1.2/tcp/1"), {ma("/ip4/192.168.1.2/tcp/1")}));
  EXPECT_FALSE(dial_back_addresses(c, ma("/ip4/8.8.8.8/tcp/1"), {ma("/ip4/9.9.9.9/tcp/1")}));
  auto via_relay = ma("/ip4/8.8.8.8/tcp/1/p2p/" + some_peer().to_base58() + "/p2p-circuit");
  EXPECT_EQ(dial_back_addresses(c, via_relay, {ma("/ip4/8.8.8.8/tcp/1")}).error(), "client is relayed");
  Config lax;
  lax.is_global = [](const boost::asio::ip::address&) { return true; };
  EXPECT_TRUE(dial_back_addresses(lax, ma("/ip4/192.168.1.2/tcp/1"), {ma("/ip4/192.168.1.2/tcp/1")}));

  std::vector<Multiaddr> many;
  // All twenty addresses are distinct and on the observed IP, so only the cap can shorten the list
  // to 16.
  for (int port = 1; port <= 20; ++port) many.push_back(ma("/ip4/8.8.8.8/tcp/" + std::to_string(port)));
  auto capped = dial_back_addresses(c, ma("/ip4/8.8.8.8/tcp/1"), many);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->size(), 16u);
}

}  // namespace
}  // namespace qb::p2p::autonat::autonat_test

namespace qb::p2p::autonat::autonat_test {
namespace {

TEST(AutonatEvents, TextsNameTheirKindAndStatus) {
  auto peer = PeerId::from_public_key(Keypair::generate().public_key());
  auto addr = Multiaddr::parse("/ip4/8.8.8.8/tcp/1").value();
  NatStatus pub{NatStatus::Kind::public_, addr};
  NatStatus priv{NatStatus::Kind::private_, std::nullopt};
  // A default `NatStatus` prints as Unknown, so this covers the first change a tracker reports.
  EXPECT_EQ(event_text(event::StatusChanged{NatStatus{}, pub}),
            "StatusChanged { old: Unknown, new: Public(/ip4/8.8.8.8/tcp/1) }");
  EXPECT_EQ(event_text(event::StatusChanged{pub, priv}),
            "StatusChanged { old: Public(/ip4/8.8.8.8/tcp/1), new: Private }");
  EXPECT_EQ(event_text(event::InboundProbe{peer, addr}),
            "InboundProbe(" + peer.to_base58() + ", Ok(/ip4/8.8.8.8/tcp/1))");
  // A probe event carries either an address or an error string, printed as Ok(...) or Err(...).
  EXPECT_EQ(event_text(event::OutboundProbe{peer, std::unexpected(std::string("no server"))}),
            "OutboundProbe(" + peer.to_base58() + ", Err(no server))");
}

}  // namespace
}  // namespace qb::p2p::autonat::autonat_test
