/*
 * Checks how surplus connections to a peer are picked for closing, and how addresses and peer ids
 * are shortened to labels. A table of connection maps goes through choose_duplicates with a keep
 * count and a fixed time, and the ids to keep and to close are compared in order. The maps get
 * their labels from connection_label, so the ranking is tested on the labels that function really
 * produces. Time is passed in as a value, so no case waits.
 */
#include "desktop/src/swarm_task/dedup.h"

#include <gtest/gtest.h>

namespace qb::desktop::dedup_test {
namespace {

using namespace std::chrono_literals;

TEST(DuplicateConnections, KeepsTheBestRankedOldConnections) {
  // A fixed point far enough from zero that subtracting the ages, at most 95 s, stays positive.
  const TimePoint now = TimePoint(10'000s);
  auto at = [&](Duration age) { return now - age; };
  struct Case {
    const char* what;
    ConnectionMap conns;
    std::size_t keep;
    // Both lists are ordered from best to worst. An id found in neither belongs to a connection
    // too young to judge, as 1 does in the first case.
    std::vector<p2p::ConnectionId> kept, closed;
  };
  const std::string pub = "/ip4/203.0.113.9/tcp/4001";
  const std::string lan = "/ip4/192.168.1.20/tcp/4001";
  const std::string relay = "/ip4/203.0.113.1/tcp/4001/p2p/12D3KooWRelay/p2p-circuit/p2p/12D3KooWX";
  // The order is private, public, relayed; then the newest; then the id compared as text, the
  // higher first. As text "9" is above "10" and "12" is above "1", which decides those two cases.
  // The age limit includes 8 s itself: connection 15, aged exactly 8 s, is closed, while one aged
  // 7 s is left out.
  std::vector<Case> cases = {
      {"a young connection is neither counted nor closed",
       {{1, {connection_label(pub), at(5s)}},
        {2, {connection_label(pub), at(20s)}},
        {3, {connection_label(pub), at(30s)}}},
       1,
       {2},
       {3}},
      {"one of two is younger than 8 s",
       {{1, {connection_label(pub), at(7s)}}, {2, {connection_label(pub), at(30s)}}},
       1,
       {},
       {}},
      {"a protected peer keeps two of three",
       {{1, {connection_label(pub), at(9s)}},
        {2, {connection_label(pub), at(9s)}},
        {3, {connection_label(pub), at(9s)}}},
       2,
       {3, 2},
       {1}},
      {"private over public over relayed",
       {{1, {connection_label(relay), at(9s)}},
        {2, {connection_label(pub), at(9s)}},
        {3, {connection_label(lan), at(9s)}}},
       1,
       {3},
       {2, 1}},
      {"9 stays before 10",
       {{9, {connection_label(pub), at(9s)}}, {10, {connection_label(pub), at(9s)}}},
       1,
       {9},
       {10}},
      {"12 stays before 1",
       {{1, {connection_label(pub), at(9s)}}, {12, {connection_label(pub), at(9s)}}},
       1,
       {12},
       {1}},
      {"among equals the newest stays: an old one may be a restarted peer's leftover",
       {{9, {connection_label(lan), at(95s)}},
        {14, {connection_label(lan), at(9s)}},
        {15, {connection_label(relay), at(8s)}}},
       1,
       {14},
       {9, 15}},
      {"a better rank beats a newer connection",
       {{3, {connection_label(lan), at(60s)}}, {4, {connection_label(pub), at(9s)}}},
       1,
       {3},
       {4}},
      {"keep 0 counts as 1",
       {{1, {connection_label(pub), at(9s)}}, {2, {connection_label(pub), at(9s)}}},
       0,
       {2},
       {1}},
      {"nothing beyond keep", {{1, {connection_label(pub), at(9s)}}}, 1, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = choose_duplicates(c.conns, c.keep, now);
    EXPECT_EQ(got.keep, c.kept);
    EXPECT_EQ(got.close, c.closed);
  }
}

// A "p2p-circuit" part in the address makes it a relayed one. The address follows the prefix
// uncut.
TEST(ConnectionLabel, RelayedAddressesAreRelay) {
  EXPECT_EQ(connection_label("/ip4/1.2.3.4/tcp/1"), "DIRECT:/ip4/1.2.3.4/tcp/1");
  EXPECT_EQ(connection_label("/ip4/1.2.3.4/tcp/1/p2p/A/p2p-circuit/p2p/B"),
            "RELAY:/ip4/1.2.3.4/tcp/1/p2p/A/p2p-circuit/p2p/B");
}

TEST(ShortPeerId, CutsLongIdsToSeventeenCharacters) {
  const auto id = p2p::Keypair::generate().peer_id();
  const std::string text = id.to_base58();
  // The test must stop on a shorter text, because substr(46) throws when the start lies beyond the
  // end.
  ASSERT_EQ(text.size(), 52u);
  // The first 8 characters, three dots and the last 6 (52 - 46) make 17. A text of 16 characters
  // would only grow by this and is returned whole.
  EXPECT_EQ(short_peer_id(id), text.substr(0, 8) + "..." + text.substr(46));
  EXPECT_EQ(short_peer_id(id).size(), 17u);
  EXPECT_EQ(short_peer_text("exactly16chars!!"), "exactly16chars!!");
}

}  // namespace
}  // namespace qb::desktop::dedup_test
