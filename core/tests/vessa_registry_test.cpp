// The registry of storage peers in memory: what Identify and announcements change, which
// entries count as storage peers, the bound, removal, expiry and candidate choice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/src/vessa/registry.h"

namespace qb::core::vessa_registry_test {
namespace {

using namespace qb::core::vessa;
using namespace std::chrono_literals;

constexpr std::uint64_t kNow = 1'700'000'000;

// A distinct peer id per number (a sha2-256 multihash).
p2p::PeerId peer(int n) {
  Bytes mh = {0x12, 0x20};
  const Bytes digest = sha256(to_bytes(std::to_string(n)));
  mh.insert(mh.end(), digest.begin(), digest.end());
  return *p2p::PeerId::from_bytes(mh);
}

VessaPeer announced(int n, std::uint64_t last_seen = kNow) {
  VessaPeer p;
  p.peer_id = peer(n);
  p.shard_prefixes = {"3f", "a0"};
  p.shard_bits = 8;
  p.capacity_gb = 100;
  p.used_gb = 7;
  p.multiaddrs = {"/ip4/203.0.113.5/tcp/4001/p2p/" + p.peer_id.to_base58()};
  p.last_seen = last_seen;
  return p;
}

// Peer ids as text, so that a failure shows which peers differ.
std::vector<std::string> ids(const std::vector<VessaPeer>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.peer_id.to_base58());
  return out;
}
std::vector<std::string> ids(const std::vector<p2p::PeerId>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.to_base58());
  return out;
}
std::vector<std::string> ids(std::initializer_list<int> numbers) {
  std::vector<std::string> out;
  for (int n : numbers) out.push_back(peer(n).to_base58());
  return out;
}

TEST(VessaRegistryIdentify, ANewPeerGetsAnEntryCoveringEverything) {
  VessaRegistry reg;
  const std::vector<std::string> listen = {"/ip4/192.0.2.1/tcp/4001", "/ip6/2001:db8::1/udp/4001/quic-v1"};
  EXPECT_EQ(reg.upsert_identified(peer(1), false, listen, kNow), std::nullopt);

  ASSERT_EQ(reg.size(), 1u);
  const VessaPeer& e = reg.peers()[0];
  const std::string suffix = "/p2p/" + peer(1).to_base58();
  const std::vector<std::string> dialable = {listen[0] + suffix, listen[1] + suffix};
  EXPECT_EQ(e.peer_id, peer(1));
  EXPECT_TRUE(e.shard_prefixes.empty());
  EXPECT_EQ(e.shard_bits, 0);
  EXPECT_EQ(e.capacity_gb, 0u);
  EXPECT_EQ(e.used_gb, 0u);
  EXPECT_EQ(e.multiaddrs, dialable);
  EXPECT_EQ(e.identify_addrs, dialable);
  EXPECT_EQ(e.last_seen, kNow);
  EXPECT_EQ(e.reachability, Reachability::Unknown);
  EXPECT_FALSE(e.announced);
  EXPECT_FALSE(e.desktop);
  EXPECT_TRUE(counts_as_storage_peer(e));
  EXPECT_TRUE(e.covers(std::string(64, '0')));
}

TEST(VessaRegistryIdentify, KeepsWhatAnAnnouncementBrought) {
  VessaRegistry reg;
  reg.upsert_announcement(announced(1, kNow - 100));
  ASSERT_TRUE(reg.set_reachability(peer(1), Reachability::Open));
  const VessaPeer before = *reg.find(peer(1));

  const std::vector<std::string> listen = {"/ip4/198.51.100.9/tcp/4100"};
  EXPECT_EQ(reg.upsert_identified(peer(1), false, listen, kNow), std::nullopt);

  ASSERT_EQ(reg.size(), 1u);
  VessaPeer want = before;
  want.multiaddrs = {listen[0] + "/p2p/" + peer(1).to_base58()};
  want.identify_addrs = want.multiaddrs;
  want.last_seen = kNow;
  EXPECT_EQ(*reg.find(peer(1)), want);  // shards, capacity, reachability and the mark stay
}

TEST(VessaRegistryAnnouncement, ReplacesTheRecordButNotWhatIdentifySaid) {
  VessaRegistry reg;
  const std::vector<std::string> listen = {"/ip4/192.0.2.1/tcp/4001"};
  reg.upsert_identified(peer(1), true, listen, kNow - 50);
  reg.set_reachability(peer(1), Reachability::Open);
  const auto identify_addrs = reg.find(peer(1))->identify_addrs;

  // Unknown keeps the stored reachability; every announced field is taken.
  VessaPeer a = announced(1);
  EXPECT_EQ(reg.upsert_announcement(a), std::nullopt);
  VessaPeer want = a;
  want.reachability = Reachability::Open;
  want.announced = true;
  want.desktop = true;
  want.identify_addrs = identify_addrs;
  EXPECT_EQ(*reg.find(peer(1)), want);

  // A known reachability replaces the stored one; the marks cannot be forged by the record.
  a.reachability = Reachability::Relay;
  a.desktop = false;
  a.identify_addrs = {"/ip4/10.9.9.9/tcp/1"};
  a.used_gb = 9;
  reg.upsert_announcement(a);
  EXPECT_EQ(reg.find(peer(1))->reachability, Reachability::Relay);
  EXPECT_EQ(reg.find(peer(1))->used_gb, 9u);
  EXPECT_TRUE(reg.find(peer(1))->desktop);
  EXPECT_EQ(reg.find(peer(1))->identify_addrs, identify_addrs);

  // A new entry from an announcement alone carries no Identify state.
  VessaPeer b = announced(2);
  b.desktop = true;
  b.identify_addrs = {"/ip4/10.9.9.9/tcp/1"};
  reg.upsert_announcement(b);
  EXPECT_FALSE(reg.find(peer(2))->desktop);
  EXPECT_TRUE(reg.find(peer(2))->identify_addrs.empty());
  EXPECT_TRUE(reg.find(peer(2))->announced);
  EXPECT_EQ(ids(reg.peers()), ids({1, 2}));
}

TEST(VessaRegistryStoragePeers, ADesktopEntryCountsOnlyAfterAnAnnouncement) {
  VessaRegistry reg;
  reg.upsert_identified(peer(1), true, {}, kNow);   // desktop, never announced
  reg.upsert_identified(peer(2), false, {}, kNow);  // another kind of node
  reg.upsert_identified(peer(3), true, {}, kNow);
  reg.upsert_announcement(announced(3));  // desktop with its role on
  reg.upsert_announcement(announced(4));  // heard of through an announcement alone

  EXPECT_FALSE(counts_as_storage_peer(*reg.find(peer(1))));
  EXPECT_EQ(ids(reg.storage_peers()), ids({2, 3, 4}));
  // Identify again does not take the announcement back.
  reg.upsert_identified(peer(3), true, {}, kNow + 1);
  EXPECT_TRUE(counts_as_storage_peer(*reg.find(peer(3))));
  // A desktop entry stays in the registry, uncounted, and is left out of candidates.
  EXPECT_NE(reg.find(peer(1)), nullptr);
  auto cands = VessaRegistry::candidates_for_cid("a0" + std::string(62, '0'), reg.peers(), {}, {}, kNow);
  EXPECT_EQ(ids(cands), ids({3, 4, 2}));  // the announced ones report space in use
}

TEST(VessaRegistryHeld, AnAnnouncementWaitsForItsPeersIdentify) {
  VessaRegistry reg;
  reg.hold_announcement(announced(1, kNow - 10));
  reg.hold_announcement(announced(2, kNow - 2000));  // expired by the time its peer connects
  VessaPeer newer = announced(1, kNow - 5);
  newer.shard_prefixes = {"77"};
  reg.hold_announcement(newer);
  VessaPeer older = announced(1, kNow - 50);
  older.shard_prefixes = {"00"};
  reg.hold_announcement(older);
  EXPECT_EQ(reg.size(), 0u) << "a held announcement is no entry";
  EXPECT_TRUE(reg.storage_peers().empty());

  const std::vector<std::string> listen = {"/ip4/127.0.0.1/tcp/4001"};
  reg.upsert_identified(peer(1), true, listen, kNow);
  const VessaPeer* one = reg.find(peer(1));
  ASSERT_TRUE(one);
  EXPECT_TRUE(one->announced);
  EXPECT_TRUE(counts_as_storage_peer(*one));
  EXPECT_EQ(one->shard_prefixes, (std::vector<std::string>{"77"}));
  EXPECT_EQ(one->multiaddrs, announced(1).multiaddrs);
  EXPECT_EQ(one->identify_addrs,
            (std::vector<std::string>{"/ip4/127.0.0.1/tcp/4001/p2p/" + peer(1).to_base58()}));
  EXPECT_TRUE(one->desktop);

  reg.upsert_identified(peer(2), true, listen, kNow);
  ASSERT_TRUE(reg.find(peer(2)));
  EXPECT_FALSE(reg.find(peer(2))->announced) << "an expired announcement is not applied";
  EXPECT_EQ(reg.held_announcements(), 0u);

  // Applied once: a later Identify keeps what the announcement said and changes its addresses only.
  reg.upsert_identified(peer(1), true, listen, kNow + 1);
  EXPECT_EQ(reg.find(peer(1))->shard_prefixes, (std::vector<std::string>{"77"}));
}

TEST(VessaRegistryHeld, HeldAnnouncementsAreBounded) {
  VessaRegistry reg;
  for (int i = 0; i < static_cast<int>(kMaxHeldAnnouncements) + 10; ++i)
    reg.hold_announcement(announced(i, kNow - 1000 + static_cast<std::uint64_t>(i)));
  EXPECT_EQ(reg.held_announcements(), kMaxHeldAnnouncements);
  // The ones seen longest ago gave way.
  const std::vector<std::string> listen;
  reg.upsert_identified(peer(0), true, listen, kNow);
  EXPECT_FALSE(reg.find(peer(0))->announced);
  reg.upsert_identified(peer(20), true, listen, kNow);
  EXPECT_TRUE(reg.find(peer(20))->announced);
}

TEST(VessaRegistryBound, ANewPeerReplacesTheOneSeenLongestAgo) {
  VessaRegistry reg(3);
  EXPECT_EQ(VessaRegistry().max_peers(), 20'000u);
  reg.upsert_announcement(announced(1, kNow - 10));
  reg.upsert_identified(peer(2), false, {}, kNow - 30);
  reg.upsert_announcement(announced(3, kNow - 30));
  // Refreshing a present peer never evicts.
  EXPECT_EQ(reg.upsert_announcement(announced(1, kNow - 5)), std::nullopt);
  EXPECT_EQ(reg.upsert_identified(peer(3), false, {}, kNow - 30), std::nullopt);
  ASSERT_EQ(reg.size(), 3u);

  // 2 and 3 tie at the oldest stamp: the earlier inserted goes, the new one is appended.
  EXPECT_EQ(reg.upsert_identified(peer(4), false, {}, kNow), peer(2));
  EXPECT_EQ(ids(reg.peers()), ids({1, 3, 4}));
  EXPECT_EQ(reg.upsert_announcement(announced(5, kNow)), peer(3));
  EXPECT_EQ(ids(reg.peers()), ids({1, 4, 5}));
  EXPECT_EQ(reg.size(), 3u);
}

TEST(VessaRegistryLoad, EntriesFromTheFileKeepOnePerPeerWithinTheBound) {
  std::vector<VessaPeer> entries = {announced(1, kNow - 3), announced(2, kNow - 9), announced(1, kNow - 1),
                                    announced(3, kNow - 2), announced(4, kNow - 4)};
  entries[2].used_gb = 42;
  VessaRegistry reg(std::move(entries), 3);
  // Peer 1's later entry replaced its first in place; 2 was seen longest ago when 4 came.
  EXPECT_EQ(ids(reg.peers()), ids({1, 3, 4}));
  EXPECT_EQ(reg.find(peer(1))->used_gb, 42u);
  EXPECT_EQ(reg.find(peer(2)), nullptr);
  // Read back from the file, entries have no marks of this run and count.
  EXPECT_EQ(reg.storage_peers().size(), 3u);
}

TEST(VessaRegistryRemoval, RemovesOnlyThatPeerAndKeepsTheOrder) {
  VessaRegistry reg;
  for (int n = 1; n <= 3; ++n) reg.upsert_announcement(announced(n));
  EXPECT_TRUE(reg.remove(peer(2)));
  EXPECT_FALSE(reg.remove(peer(2)));
  EXPECT_FALSE(reg.remove(peer(9)));
  EXPECT_EQ(ids(reg.peers()), ids({1, 3}));

  EXPECT_TRUE(reg.set_reachability(peer(3), Reachability::Closed));
  EXPECT_EQ(reg.find(peer(3))->reachability, Reachability::Closed);
  EXPECT_FALSE(reg.set_reachability(peer(9), Reachability::Open));
  EXPECT_EQ(reg.size(), 2u);
}

TEST(VessaRegistryPrune, DropsEntriesSeenMoreThan1800SecondsAgo) {
  VessaRegistry reg;
  reg.upsert_announcement(announced(1, kNow - 1801));
  reg.upsert_announcement(announced(2, kNow - 1800));
  reg.upsert_announcement(announced(3, kNow + 5000));  // stamped ahead of our clock
  reg.upsert_announcement(announced(4, kNow - 90'000));
  reg.upsert_identified(peer(5), false, {}, kNow);

  EXPECT_EQ(ids(reg.prune_expired(kNow)), ids({1, 4}));
  EXPECT_EQ(ids(reg.peers()), ids({2, 3, 5}));
  EXPECT_TRUE(reg.prune_expired(kNow).empty());
  // A clock before 1970 reads as 0 and removes nothing.
  EXPECT_TRUE(reg.prune_expired(0).empty());
}

TEST(VessaRegistryCandidates, OpenAndMostUsedFirstAtMost64) {
  const std::string cid = "a0" + std::string(62, '1');
  std::vector<VessaPeer> entries;
  for (int n = 0; n < 100; ++n) {
    VessaPeer p = announced(n);
    p.reachability = n % 2 ? Reachability::Open : Reachability::Closed;
    p.used_gb = 0;
    entries.push_back(p);
  }
  entries[11].used_gb = 5;
  entries[13].used_gb = 9;
  auto got = VessaRegistry::candidates_for_cid(cid, entries, {}, {}, kNow);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got[0].peer_id.to_base58(), peer(13).to_base58());
  EXPECT_EQ(got[1].peer_id.to_base58(), peer(11).to_base58());
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(got[i].reachability, Reachability::Open) << i;
  EXPECT_EQ(got[2].peer_id.to_base58(), peer(1).to_base58());  // equal keys keep the given order
  EXPECT_EQ(got[3].peer_id.to_base58(), peer(3).to_base58());
  EXPECT_EQ(got[50].peer_id.to_base58(), peer(0).to_base58());

  // Every reachability in its rank.
  std::vector<VessaPeer> four;
  const Reachability order[] = {Reachability::Closed, Reachability::Relay, Reachability::Unknown,
                                Reachability::Open};
  for (int n = 0; n < 4; ++n) {
    four.push_back(announced(n));
    four.back().reachability = order[n];
  }
  EXPECT_EQ(ids(VessaRegistry::candidates_for_cid(cid, four, {}, {}, kNow)), ids({3, 2, 1, 0}));
}

TEST(VessaRegistryCandidates, LeavesOutExpiredRecentlyContactedAndNonCovering) {
  const std::string cid = "3f" + std::string(62, '0');
  const auto mono = std::chrono::steady_clock::time_point{} + 100'000s;
  auto entry = [](int n, std::uint64_t last_seen, std::uint8_t bits, std::vector<std::string> prefixes) {
    VessaPeer p = announced(n, last_seen);
    p.shard_bits = bits;
    p.shard_prefixes = std::move(prefixes);
    return p;
  };
  const std::vector<VessaPeer> entries = {
      entry(1, kNow - 1800, 8, {"3F"}),   // at the edge of its lifetime, prefix in upper case
      entry(2, kNow - 1801, 8, {"3f"}),   // expired
      entry(3, kNow, 8, {"a0"}),          // another shard
      entry(4, kNow, 0, {}),              // covers everything
      entry(5, kNow, 8, {"3f"}),          // contacted 599 s ago
      entry(6, kNow, 8, {"3f"}),          // contacted 600 s ago
      entry(7, kNow, 4, {}),              // a width without prefixes covers nothing
      entry(8, kNow + 900, 12, {"3f0"}),  // stamped ahead, a wider shard
  };
  const VessaRegistry::ContactTimes contact = {{peer(5), mono - 599s}, {peer(6), mono - 600s}};
  EXPECT_EQ(ids(VessaRegistry::candidates_for_cid(cid, entries, contact, mono, kNow)), ids({1, 4, 6, 8}));
  // Shard width 0 covers even text that is no CID.
  EXPECT_EQ(ids(VessaRegistry::candidates_for_cid("", entries, contact, mono, kNow)), ids({4}));
}

}  // namespace
}  // namespace qb::core::vessa_registry_test
