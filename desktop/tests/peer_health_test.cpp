/*
 * Exercises the records that decide when a peer that cannot be dialled counts as dead, together
 * with the helpers that read listen addresses and format known-peer lines. Time is passed in as
 * plain values around a fixed start, so no test sleeps or reads a clock. The health tests feed
 * failures into a PeerHealth record or a FailureState, read counters and deadlines back, then
 * clear or prune them. Each call builds on the state the earlier ones left, so their order
 * matters.
 */
#include "desktop/src/swarm_task/peer_health.h"

#include <gtest/gtest.h>

#include "desktop/src/swarm_task/connection_failures.h"
#include "desktop/src/swarm_task/known_peers.h"
#include "desktop/src/swarm_task/listener_events.h"

namespace qb::desktop::peer_health_test {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint{} + 100'000s;

TEST(PeerHealth, FailuresFarApartMarkDeadForGrowingPeriods) {
  PeerHealth h;
  TimePoint now = t0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(record_dial_failure(h, now)) << i;
    // One second past the 300 s window, so the next failure starts a new window and the window
    // count stays at 1.
    now += 301s;
  }
  // Each failure opened a window of its own; the fourth marks the peer dead.
  const std::vector<Duration> periods = {300s, 600s, 1200s, 2400s, 3600s, 3600s, 3600s};
  for (std::size_t g = 0; g < periods.size(); ++g) {
    SCOPED_TRACE(g);
    ASSERT_TRUE(record_dial_failure(h, now));
    EXPECT_EQ(h.generation, g + 1);
    // The window holds just this failure, so the mark comes from the unbroken streak of failures.
    EXPECT_EQ(h.window_failures, 1u);
    // The period doubles with each generation, 300 s times 2^(generation - 1), up to one hour:
    // generation 5 would come to 4800 s and gets 3600 s.
    EXPECT_EQ(*h.dead_until - now, periods[g]);
    EXPECT_TRUE(is_dead(h, now + periods[g] - 1s));
    // The deadline itself is already outside the dead period.
    EXPECT_FALSE(is_dead(h, now + periods[g]));
    now += periods[g] + 1s;  // past the period and the window it opened
  }
}

TEST(PeerHealth, FailuresInsideTheWindowAndTheDeadPeriod) {
  PeerHealth h;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(record_dial_failure(h, t0 + i * 60s));
  EXPECT_TRUE(record_dial_failure(h, t0 + 300s));  // exactly 300 s still belongs to the window
  EXPECT_EQ(h.window_failures, 4u);
  EXPECT_EQ(h.generation, 1u);
  // Already dead: never marked again inside the period.
  EXPECT_FALSE(record_dial_failure(h, t0 + 400s));
  EXPECT_FALSE(record_dial_failure(h, t0 + 500s));
  // Failures during the dead period still lengthen the streak: four up to the mark and two after
  // it.
  EXPECT_EQ(h.consecutive_failures, 6u);
  EXPECT_EQ(h.window_failures, 2u);  // the window restarted after 300 s
  // The first failure after the period marks it dead at once, for twice as long.
  EXPECT_TRUE(record_dial_failure(h, t0 + 600s));
  EXPECT_EQ(h.generation, 2u);
  // Generation 2 lasts 600 s from this failure, which falls exactly on the deadline of the first
  // period (marked at t0 + 300 s for 300 s).
  EXPECT_EQ(*h.dead_until, t0 + 1200s);
}

TEST(PeerHealth, AConnectionClearsTheStreakButNotARunningDeadPeriod) {
  PeerHealth dead;
  for (int i = 0; i < 4; ++i) record_dial_failure(dead, t0);
  clear_failure_streak(dead, t0 + 10s);
  EXPECT_EQ(dead.consecutive_failures, 0u);
  EXPECT_EQ(dead.window_failures, 0u);
  EXPECT_FALSE(dead.window_started);
  EXPECT_EQ(dead.generation, 1u);
  EXPECT_EQ(dead.dead_until, t0 + 300s);

  PeerHealth expired = dead;
  // At the deadline the same call also forgets the generation, which it left alone at t0 + 10 s
  // while the period was still running.
  clear_failure_streak(expired, t0 + 300s);
  EXPECT_EQ(expired.generation, 0u);
  EXPECT_FALSE(expired.dead_until);
  // Three failures after a clear are not enough again.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(record_dial_failure(expired, t0 + 400s));
}

TEST(PeerHealth, TheTickDropsOnlyWhatHasLapsed) {
  const PeerId a = p2p::Keypair::generate().peer_id(), b = p2p::Keypair::generate().peer_id();
  FailureState f;
  record_dial_failure(f.peer_health[a], t0);
  for (int i = 0; i < 8; ++i) record_dial_failure(f.peer_health[b], t0);  // dead 300 s, then again
  f.circuit_deny_until[a] = t0 + 300s;
  f.relay_dial_attempts[a] = t0;
  f.relay_dial_attempts[b] = t0 + 10s;

  // At this tick a's attempt is 15 s old and b's is 5 s old, so the lifetime of an attempt lies
  // between the two.
  prune_failure_books(f, t0 + 15s);
  EXPECT_FALSE(f.relay_dial_attempts.contains(a));
  EXPECT_TRUE(f.relay_dial_attempts.contains(b));
  EXPECT_TRUE(f.circuit_deny_until.contains(a));
  prune_failure_books(f, t0 + 300s);
  EXPECT_FALSE(f.circuit_deny_until.contains(a));
  EXPECT_EQ(f.peer_health.size(), 2u);
  // An hour without failures drops a's record; b stays while its dead period runs.
  record_dial_failure(f.peer_health[b], t0 + 3000s);
  // The last failure of a is now exactly an hour old, while that of b is 600 s old.
  prune_failure_books(f, t0 + 3600s);
  EXPECT_FALSE(f.peer_health.contains(a));
  EXPECT_TRUE(f.peer_health.contains(b));
  prune_failure_books(f, t0 + 3000s + 3600s);
  EXPECT_TRUE(f.peer_health.empty());
}

TEST(ListenAddresses, IpStackMovesForwardOnUsableAddressesOnly) {
  struct Case {
    const char* before;
    const char* address;
    const char* after;
  };
  const Case cases[] = {
      {"Detectando...", "/ip4/192.168.1.5/tcp/4001", "IPv4"},
      {"Detectando...", "/ip4/127.0.0.1/tcp/4001", "Detectando..."},
      {"Detectando...", "/ip4/0.0.0.0/tcp/4001", "Detectando..."},
      {"Detectando...", "/ip6/::1/tcp/4001", "Detectando..."},
      {"Detectando...", "/ip6/fe80::1/tcp/4001", "Detectando..."},
      {"Detectando...", "/ip6/2001:db8::1/udp/4001/quic-v1", "IPv6"},
      {"IPv4", "/ip4/203.0.113.5/tcp/1", "IPv4"},
      {"IPv4", "/ip6/2001:db8::1/tcp/1", "IPv4 + IPv6"},
      {"IPv6", "/ip4/203.0.113.5/tcp/1", "IPv4 + IPv6"},
      {"IPv6", "/ip6/2001:db8::1/tcp/1", "IPv6"},
      {"IPv4 + IPv6", "/ip4/10.0.0.1/tcp/1", "IPv4 + IPv6"},
      {"IPv4", "/dns4/example.org/tcp/1", "IPv4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_ip_stack(c.before, c.address), c.after) << c.before << " " << c.address;
}

TEST(ListenAddresses, PortsReadBetweenTheirMarkerAndTheNextSlash) {
  EXPECT_EQ(tcp_port_of("/ip4/1.2.3.4/tcp/4001"), 4001);
  EXPECT_EQ(tcp_port_of("/ip4/1.2.3.4/tcp/4001/p2p/x"), 4001);
  EXPECT_EQ(udp_port_of("/ip4/1.2.3.4/udp/65535/quic-v1"), 65535);
  // One past the largest 16-bit port: it must be refused, not wrapped to 0.
  EXPECT_EQ(tcp_port_of("/ip4/1.2.3.4/tcp/65536"), std::nullopt);
  EXPECT_EQ(tcp_port_of("/ip4/1.2.3.4/tcp/"), std::nullopt);
  EXPECT_EQ(tcp_port_of("/ip4/1.2.3.4/tcp/12a"), std::nullopt);
  EXPECT_EQ(tcp_port_of("/ip4/1.2.3.4/udp/1/quic-v1"), std::nullopt);
}

TEST(KnownPeers, TheLineNamesThePeerOnceAtItsEnd) {
  const PeerId p = p2p::Keypair::generate().peer_id();
  const std::string id = p.to_base58();
  const std::string want = "/ip4/203.0.113.5/tcp/4001/p2p/" + id;
  // The given address carries the peer's suffix zero times, once and twice in turn, and the line
  // must come out the same.
  EXPECT_EQ(known_peer_line("/ip4/203.0.113.5/tcp/4001", p), want);
  EXPECT_EQ(known_peer_line("/ip4/203.0.113.5/tcp/4001/p2p/" + id, p), want);
  EXPECT_EQ(known_peer_line("/ip4/203.0.113.5/tcp/4001/p2p/" + id + "/p2p/" + id, p), want);
}

}  // namespace
}  // namespace qb::desktop::peer_health_test
