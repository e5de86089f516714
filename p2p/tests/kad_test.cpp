// Kademlia's parts without a network: the wire message, distances and the routing table,
// the record and provider store, and the texts of results.
#include <gtest/gtest.h>

#include "p2p/src/kad/events.h"
#include "p2p/src/kad/messages.h"
#include "p2p/src/kad/routing_table.h"
#include "p2p/src/kad/store.h"

namespace qb::p2p::kad::kad_test {
namespace {

Multiaddr addr(int port) { return Multiaddr::ip_tcp("127.0.0.1", static_cast<std::uint16_t>(port)); }

TEST(KadMessage, RoundTripAndRefusals) {
  Message m;
  m.type = MessageType::get_providers;
  m.key = to_bytes("media:abc");
  m.record = WireRecord{to_bytes("k"), to_bytes("v"), "2023-11-14T22:13:20Z"};
  m.closer_peers = {WirePeer{Keypair::generate().peer_id(), {addr(1), addr(2)}, ConnectionType::connected}};
  m.provider_peers = {WirePeer{Keypair::generate().peer_id(), {}, ConnectionType::not_connected}};
  auto back = decode_message(encode_message(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  // A message without a type field is the enum's default (PUT_VALUE); foreign fields are skipped.
  Bytes empty_type{0x12, 0x01, 'k', 0x58, 0x07};
  ASSERT_TRUE(decode_message(empty_type));
  EXPECT_EQ(decode_message(empty_type)->type, MessageType::put_value);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case bad[] = {
      {"unknown type", {0x08, 0x09}},
      {"type as bytes", {0x0a, 0x00}},
      {"cut key", {0x12, 0x05, 'a'}},
      {"peer without id", {0x42, 0x02, 0x10, 0x01}},
      {"peer id not a multihash", {0x42, 0x03, 0x0a, 0x01, 0xff}},
      {"record as varint", {0x18, 0x01}},
  };
  for (const auto& c : bad) EXPECT_FALSE(decode_message(c.bytes)) << c.what;
  // Addresses of unknown transports are skipped, not fatal.
  WirePeer p{Keypair::generate().peer_id(), {addr(3)}, ConnectionType::not_connected};
  Message with_peer{MessageType::find_node, {}, std::nullopt, {p}, {}};
  Bytes enc = encode_message(with_peer);
  Bytes peer_bytes;
  proto::put_bytes_field(peer_bytes, 1, p.id.to_bytes());
  proto::put_bytes_field(peer_bytes, 2, Bytes{0xee, 0xee, 0x03});
  Bytes odd;
  proto::put_varint_field(odd, 1, 4);
  proto::put_bytes_field(odd, 8, peer_bytes);
  auto dec = decode_message(odd);
  ASSERT_TRUE(dec);
  EXPECT_TRUE(dec->closer_peers.at(0).addrs.empty());
}

// Peers in the bucket farthest from `local` (half of all ids fall there).
std::vector<PeerId> far_peers(const PeerId& local, std::size_t n) {
  std::vector<PeerId> out;
  while (out.size() < n) {
    auto p = Keypair::generate().peer_id();
    if (bucket_index(distance(key_hash(local), key_hash(p))) == 255u) out.push_back(p);
  }
  return out;
}

TEST(KadRoutingTable, FullBucketPendingAndPromotion) {
  auto local = Keypair::generate().peer_id();
  RoutingTable t(local, 2, 60s);
  auto peers = far_peers(local, 4);
  TimePoint t0{};
  bool inserted = false;
  EXPECT_EQ(t.add_address(local, addr(1), false, t0), RoutingUpdate::failed);  // ourselves
  EXPECT_EQ(t.add_address(peers[0], addr(1), false, t0, &inserted), RoutingUpdate::success);
  EXPECT_TRUE(inserted);
  EXPECT_EQ(t.add_address(peers[0], addr(2), false, t0, &inserted), RoutingUpdate::success);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(t.find(peers[0])->addresses, (std::vector<Multiaddr>{addr(2), addr(1)}));
  EXPECT_EQ(t.add_address(peers[1], addr(3), true, t0), RoutingUpdate::success);
  // Full: one peer waits; a second waiting peer is refused.
  EXPECT_EQ(t.add_address(peers[2], addr(4), false, t0), RoutingUpdate::pending);
  EXPECT_EQ(t.add_address(peers[3], addr(5), false, t0), RoutingUpdate::failed);
  EXPECT_EQ(t.pending_of(255), peers[2]);
  // Not before its wait is over; then it takes the disconnected peer's place.
  EXPECT_TRUE(t.apply_pending(t0 + 59s).empty());
  EXPECT_EQ(t.apply_pending(t0 + 60s), std::vector<PeerId>{peers[2]});
  EXPECT_FALSE(t.find(peers[0]));
  EXPECT_TRUE(t.find(peers[1]));
  EXPECT_TRUE(t.find(peers[2]));
  // With every peer connected nobody can be replaced: the waiting peer is dropped.
  t.set_connected(peers[2], true, t0 + 60s);
  EXPECT_EQ(t.add_address(peers[3], addr(5), false, t0 + 60s), RoutingUpdate::failed);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_TRUE(t.remove_address(peers[1], addr(3)));
  EXPECT_EQ(t.size(), 1u);
}

// A promotion that happens inside another update is still handed over once.
TEST(KadRoutingTable, PromotionsDuringUpdatesAreReported) {
  auto local = Keypair::generate().peer_id();
  RoutingTable t(local, 1, 60s);
  auto peers = far_peers(local, 3);
  TimePoint t0{};
  EXPECT_EQ(t.add_address(peers[0], addr(1), false, t0), RoutingUpdate::success);
  EXPECT_EQ(t.add_address(peers[1], addr(2), false, t0), RoutingUpdate::pending);
  // The next update of any peer promotes the one that waited long enough.
  EXPECT_EQ(t.add_address(peers[2], addr(3), false, t0 + 60s), RoutingUpdate::pending);
  EXPECT_TRUE(t.find(peers[1]));
  EXPECT_EQ(t.apply_pending(t0 + 60s), std::vector<PeerId>{peers[1]});
  EXPECT_TRUE(t.apply_pending(t0 + 60s).empty());
  EXPECT_EQ(t.occupied_buckets(), std::vector<std::size_t>{255});
}

TEST(KadRoutingTable, RandomPeersForBucketRefresh) {
  auto local = Keypair::generate().peer_id();
  for (std::size_t index : {255u, 250u, 244u}) {
    auto p = random_peer_in_bucket(local, index, std::size_t{32} << (255 - index));
    ASSERT_TRUE(p) << index;
    EXPECT_EQ(bucket_index(distance(key_hash(local), key_hash(*p))), index);
    // An Ed25519-shaped id, as other nodes expect of a FIND_NODE key.
    EXPECT_TRUE(p->public_key());
  }
  auto a = random_peer_in_bucket(local, 255, 64), b = random_peer_in_bucket(local, 255, 64);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Far too few tries for a bucket next to us.
  EXPECT_FALSE(random_peer_in_bucket(local, 10, 1000));
  EXPECT_FALSE(random_peer_in_bucket(local, 256, 1000));
}

TEST(KadRoutingTable, ClosestIsOrderedByXorDistance) {
  auto local = Keypair::generate().peer_id();
  RoutingTable t(local, 20, 60s);
  std::vector<PeerId> all;
  for (int i = 0; i < 200; ++i) {
    auto p = Keypair::generate().peer_id();
    if (t.add_address(p, addr(i + 1), false, {}) == RoutingUpdate::success) all.push_back(p);
  }
  auto target = key_hash(to_bytes("grp:g1"));
  std::sort(all.begin(), all.end(), [&](const PeerId& a, const PeerId& b) {
    return distance(target, key_hash(a)) < distance(target, key_hash(b));
  });
  auto got = t.closest(target, 20, all[0]);
  ASSERT_EQ(got.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(got[i].peer, all[i + 1]);
  EXPECT_EQ(bucket_index(Distance{}), std::nullopt);
}

TEST(KadStore, LimitsAndExpiry) {
  auto local = Keypair::generate().peer_id();
  MemoryStore s(local, StoreConfig{2, 4, 2, 1});
  TimePoint t0{};
  auto rec = [](const char* k, std::size_t n, std::optional<TimePoint> exp = std::nullopt) {
    return Record{to_bytes(k), Bytes(n, 1), std::nullopt, exp};
  };
  EXPECT_EQ(s.put(rec("a", 5), t0).error().kind, StoreError::Kind::value_too_large);
  EXPECT_TRUE(s.put(rec("a", 4, t0 + 10s), t0));
  EXPECT_TRUE(s.put(rec("b", 1), t0));
  EXPECT_EQ(s.put(rec("c", 1), t0).error().kind, StoreError::Kind::max_records);
  EXPECT_TRUE(s.put(rec("b", 2), t0));  // replacing needs no room
  // An expired record is invisible and makes room.
  EXPECT_TRUE(s.get(to_bytes("a"), t0 + 9s));
  EXPECT_FALSE(s.get(to_bytes("a"), t0 + 10s));
  EXPECT_TRUE(s.put(rec("c", 1), t0 + 10s));
  EXPECT_EQ(s.record_count(), 2u);

  auto others = std::vector<PeerId>{Keypair::generate().peer_id(), Keypair::generate().peer_id(),
                                    Keypair::generate().peer_id()};
  Bytes key = to_bytes("media:x");
  for (const auto& p : others) EXPECT_TRUE(s.add_provider(ProviderRecord{key, p, t0 + 5s, {}}, t0));
  EXPECT_EQ(s.providers(key, t0).size(), 2u);  // the third found no room
  // The local peer always finds room, within its own limit of provided keys.
  EXPECT_TRUE(s.add_provider(ProviderRecord{key, local, std::nullopt, {}}, t0));
  EXPECT_EQ(s.providers(key, t0).size(), 2u);
  EXPECT_EQ(s.provided(t0).size(), 1u);
  EXPECT_EQ(s.add_provider(ProviderRecord{to_bytes("other"), local, std::nullopt, {}}, t0).error().kind,
            StoreError::Kind::max_provided_keys);
  s.remove_expired(t0 + 5s);
  EXPECT_EQ(s.providers(key, t0 + 5s).size(), 1u);
  s.remove_provider(key, local);
  EXPECT_TRUE(s.add_provider(ProviderRecord{to_bytes("other"), local, std::nullopt, {}}, t0));
}

TEST(KadText, LossyKeysAndResultForms) {
  EXPECT_EQ(lossy_text(to_bytes("grp:g1")), "grp:g1");
  EXPECT_EQ(lossy_text(Bytes{'a', 0xff, 'b'}),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(lossy_text(to_bytes("caf\xC3\xA9")), "caf\xC3\xA9");
  QueryResult nf = query_result::GetRecord{
      std::unexpected(GetRecordError{QueryErrorKind::not_found, to_bytes("grp:g1"), {}})};
  EXPECT_EQ(debug_text(nf), "GetRecord(Err(NotFound { key: \"grp:g1\", closest_peers: [] }))");
  QueryResult ok = query_result::PutRecord{PutRecordOk{to_bytes("grp:g1")}};
  EXPECT_EQ(debug_text(ok), "PutRecord(Ok(PutRecordOk { key: \"grp:g1\" }))");
  EXPECT_EQ(StoreError{StoreError::Kind::value_too_large}.name(), "ValueTooLarge");
}

}  // namespace
}  // namespace qb::p2p::kad::kad_test
