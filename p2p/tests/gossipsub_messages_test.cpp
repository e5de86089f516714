/*
 * Checks gossipsub's building blocks without a network: the RPC encoding, message signatures,
 * splitting, settings, message ids and the two caches. The RPC tests build values or raw protobuf
 * bytes, send them through encoding or splitting, and judge what decoding gives back. The cache
 * tests depend on the order of their steps, since each insertion, shift or time point builds on
 * the state left by the ones before. Time is passed in as a value, so nothing here sleeps.
 */
#include <gtest/gtest.h>

#include "p2p/src/gossipsub/caches.h"
#include "p2p/src/gossipsub/config.h"
#include "p2p/src/gossipsub/peer.h"

namespace qb::p2p::gossipsub::gossipsub_messages_test {
namespace {

// Signing comes last because the signature covers the fields set before it: SignatureChecks
// changes the data or the topic afterwards and expects verification to fail.
RawMessage signed_message(const Keypair& k, std::string topic, std::string data) {
  RawMessage m;
  m.topic = std::move(topic);
  m.data = to_bytes(data);
  m.seqno = Bytes{0, 0, 0, 0, 0, 0, 0, 7};
  sign_message(m, k);
  return m;
}

TEST(GossipsubRpc, RoundTripsEveryPart) {
  auto k = Keypair::generate();
  Rpc rpc;
  rpc.subscriptions = {{true, "a"}, {false, "b"}};
  rpc.publish.push_back(signed_message(k, "a", "hello"));
  // A message with no author, sequence number, signature or key; decoding must leave the author
  // absent and not turn it into an empty value.
  rpc.publish.push_back(
      RawMessage{std::nullopt, to_bytes("anon"), std::nullopt, "b", std::nullopt, std::nullopt});
  rpc.control.ihave = {{"a", {to_bytes("id1"), to_bytes("id2")}}};
  rpc.control.iwant = {{{to_bytes("id3")}}};
  rpc.control.graft = {{"a"}};
  // One backoff is given and one is left out, since a missing backoff must stay distinct from a
  // backoff of 0 seconds.
  rpc.control.prune = {{"b", 60}, {"c", std::nullopt}};
  rpc.control.idontwant = {{{to_bytes("id4")}}};
  auto back = decode_rpc(encode_rpc(rpc));
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->subscriptions.size(), 2u);
  EXPECT_TRUE(back->subscriptions[0].subscribe);
  EXPECT_FALSE(back->subscriptions[1].subscribe);
  EXPECT_EQ(back->subscriptions[1].topic, "b");
  ASSERT_EQ(back->publish.size(), 2u);
  EXPECT_EQ(back->publish[0].from, rpc.publish[0].from);
  EXPECT_EQ(back->publish[0].seqno, rpc.publish[0].seqno);
  EXPECT_EQ(back->publish[0].signature, rpc.publish[0].signature);
  // Verifying the decoded copy shows that the signed fields came through the encoding unchanged.
  EXPECT_TRUE(verify_signature(back->publish[0]));
  EXPECT_FALSE(back->publish[1].from);
  EXPECT_EQ(back->publish[1].data, to_bytes("anon"));
  ASSERT_EQ(back->control.ihave.size(), 1u);
  EXPECT_EQ(back->control.ihave[0].topic, "a");
  EXPECT_EQ(back->control.ihave[0].ids.size(), 2u);
  EXPECT_EQ(back->control.iwant[0].ids[0], to_bytes("id3"));
  EXPECT_EQ(back->control.graft[0].topic, "a");
  ASSERT_EQ(back->control.prune.size(), 2u);
  EXPECT_EQ(back->control.prune[0].backoff_seconds, 60u);
  EXPECT_FALSE(back->control.prune[1].backoff_seconds);
  EXPECT_EQ(back->control.idontwant[0].ids[0], to_bytes("id4"));
}

TEST(GossipsubRpc, MalformedInputIsAnError) {
  Rpc rpc;
  rpc.publish.push_back(
      RawMessage{std::nullopt, to_bytes("x"), std::nullopt, "t", std::nullopt, std::nullopt});
  Bytes good = encode_rpc(rpc);
  Bytes no_topic;
  // Field 2 of the RPC is a published message. Its content is 0x12 (field 2, length-delimited),
  // length 1 and 'x', so it carries data but no topic.
  proto::put_bytes_field(no_topic, 2, Bytes{0x12, 0x01, 'x'});
  Bytes bad_utf8;
  // Field 1 is a subscription, and its field 2 is the topic. The bytes 0xff and 0xfe cannot occur
  // in UTF-8.
  proto::put_bytes_field(bad_utf8, 1, Bytes{0x12, 0x02, 0xff, 0xfe});
  // With the last byte gone, the outer length announces one byte more than is left.
  Bytes truncated(good.begin(), good.end() - 1);
  // In the last two cases 0x0a is the key of a length-delimited field 1 with no length after it,
  // and 0x00 is a key with field number 0, which protobuf does not allow.
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {{"truncated", truncated},
               {"message without topic", no_topic},
               {"topic not UTF-8", bad_utf8},
               {"lone key", Bytes{0x0a}},
               {"field zero", Bytes{0x00, 0x01}}};
  for (const auto& c : cases) EXPECT_FALSE(decode_rpc(c.bytes)) << c.name;
  // Unknown fields are skipped.
  Bytes extra = good;
  proto::put_varint_field(extra, 9, 5);
  EXPECT_TRUE(decode_rpc(extra));
}

TEST(GossipsubRpc, SignatureChecks) {
  auto k = Keypair::generate();
  auto other = Keypair::generate();
  auto good = signed_message(k, "t", "data");
  // Each variant is a fresh copy of the good message with one thing changed, so a wrong verdict
  // points to that change.
  auto tampered = good;
  tampered.data = to_bytes("dat4");
  auto other_topic = good;
  other_topic.topic = "u";
  auto wrong_author = good;
  // The signature is still the one made with k, so it must not pass under another peer's id.
  wrong_author.from = other.peer_id().to_bytes();
  auto unsigned_msg = good;
  unsigned_msg.signature.reset();
  auto no_author = good;
  no_author.from.reset();
  auto matching_key = good;
  matching_key.key = k.public_key().to_protobuf();
  auto foreign_key = good;
  // Author and signature are still right here; the attached key alone must cause the refusal,
  // because it does not belong to the author.
  foreign_key.key = other.public_key().to_protobuf();
  auto garbage_author = good;
  garbage_author.from = Bytes{1, 2, 3};
  struct Case {
    const char* name;
    RawMessage m;
    bool ok;
  } cases[] = {{"good", good, true},
               {"data changed", tampered, false},
               {"topic changed", other_topic, false},
               {"author of someone else", wrong_author, false},
               {"no signature", unsigned_msg, false},
               {"no author", no_author, false},
               {"attached key of the author", matching_key, true},
               {"attached key of someone else", foreign_key, false},
               {"author not a peer id", garbage_author, false}};
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(verify_signature(c.m)), c.ok) << c.name;
}

TEST(GossipsubRpc, SplitKeepsEveryPartWithinTheLimit) {
  Rpc rpc;
  IHave h{"t", {}};
  // Each id is 64 hex characters, so the 500 ids take 32,000 bytes and need at least 8 parts of
  // 4096. They all sit in one IHave, so splitting only between control entries would not be
  // enough.
  for (int i = 0; i < 500; ++i) h.ids.push_back(to_bytes(sha256_hex(to_bytes(std::to_string(i)))));
  rpc.control.ihave.push_back(h);
  rpc.control.graft.push_back(Graft{"t"});
  rpc.subscriptions.push_back(SubOpts{true, "t"});
  auto parts = split_rpc(rpc, 4096);
  ASSERT_GT(parts.size(), 3u);
  // Totals over all parts show that nothing was lost or sent twice, in whichever part each entry
  // landed.
  std::size_t ids = 0, grafts = 0, subs = 0;
  for (const auto& p : parts) {
    EXPECT_LE(p.size(), 4096u);
    auto r = decode_rpc(p);
    ASSERT_TRUE(r);
    for (const auto& x : r->control.ihave) ids += x.ids.size();
    grafts += r->control.graft.size();
    subs += r->subscriptions.size();
  }
  EXPECT_EQ(ids, 500u);
  EXPECT_EQ(grafts, 1u);
  EXPECT_EQ(subs, 1u);
  // An RPC that already fits must stay in one piece.
  EXPECT_EQ(split_rpc(Rpc{{SubOpts{true, "t"}}, {}, {}}, 4096).size(), 1u);
}

TEST(GossipsubConfig, RefusesInconsistentSettings) {
  EXPECT_TRUE(Config{}.validate());
  // Starts from the default settings, which validate, and changes them through f. The
  // single-setting cases below therefore conflict with defaults, and a changed default in Config
  // may call for other numbers here.
  auto with = [](auto f) {
    Config c;
    f(c);
    return c.validate();
  };
  EXPECT_FALSE(with([](Config& c) { c.mesh_n_low = 7; }));
  EXPECT_FALSE(with([](Config& c) { c.mesh_n_high = 5; }));
  EXPECT_FALSE(with([](Config& c) { c.history_gossip = 6; }));
  EXPECT_FALSE(with([](Config& c) { c.heartbeat_interval = 0s; }));
  EXPECT_FALSE(with([](Config& c) { c.mesh_outbound_min = 4; }));
  EXPECT_FALSE(with([](Config& c) { c.protocols.clear(); }));
  EXPECT_FALSE(with([](Config& c) { c.authenticity = Authenticity::anonymous; }));
  // The small mesh of a small network holds together.
  EXPECT_TRUE(with([](Config& c) {
    // These settings move together so that they stay consistent: low 1, target 2, high 4, and no
    // outbound minimum.
    c.mesh_n = 2;
    c.mesh_n_low = 1;
    c.mesh_n_high = 4;
    c.mesh_outbound_min = 0;
  }));
}

TEST(GossipsubConfig, MessageIds) {
  Message m{Keypair::generate().peer_id(), to_bytes("abc"), 42, "t"};
  // The expected text is the well-known SHA-256 of "abc"; the id is its 64 hex characters, not the
  // 32 raw bytes.
  EXPECT_EQ(to_string(data_sha256_message_id(m)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto other = m;
  other.topic = "u";
  other.sequence_number = 43;
  // Topic and sequence number differ while the data is equal, so the content id must match and the
  // default id must not.
  EXPECT_EQ(data_sha256_message_id(m), data_sha256_message_id(other));
  EXPECT_NE(default_message_id(m), default_message_id(other));
  EXPECT_EQ(PublishError{PublishError::Kind::duplicate}.text(), "Duplicate");
  EXPECT_EQ(PublishError{PublishError::Kind::insufficient_peers}.text(), "InsufficientPeers");
  EXPECT_EQ(PublishError{PublishError::Kind::message_too_large}.text(), "MessageTooLarge");
}

TEST(GossipsubCaches, MessageCacheWindowsAndRetransmission) {
  // Three windows are kept, the newest two are gossiped, and at most 100 messages are held.
  MessageCache mc(3, 2, 100);
  auto peer = Keypair::generate().peer_id();
  RawMessage m{std::nullopt, to_bytes("x"), std::nullopt, "t", std::nullopt, std::nullopt};
  EXPECT_TRUE(mc.put(to_bytes("1"), m));
  EXPECT_FALSE(mc.put(to_bytes("1"), m));
  mc.shift();
  mc.put(to_bytes("2"), m);
  auto other = m;
  other.topic = "u";
  mc.put(to_bytes("3"), other);
  // "1" and "2" lie in the two newest windows; "3" is left out because its topic is "u".
  EXPECT_EQ(mc.gossip_ids("t").size(), 2u);
  mc.shift();
  // Window of "1" is kept but no longer gossiped.
  EXPECT_EQ(mc.gossip_ids("t"), std::vector<MessageId>{to_bytes("2")});
  EXPECT_TRUE(mc.get(to_bytes("1")));
  // The third shift since "1" was put moves it out of the three kept windows, while "2" has seen
  // only two.
  mc.shift();
  EXPECT_FALSE(mc.get(to_bytes("1")));
  EXPECT_TRUE(mc.get(to_bytes("2")));
  // Three retrievals are allowed per peer and message, and the fourth is refused. Another peer has
  // a count of its own, and the plain get above used up none of these.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(mc.get_for_peer(to_bytes("2"), peer, 3));
  EXPECT_FALSE(mc.get_for_peer(to_bytes("2"), peer, 3));
  EXPECT_TRUE(mc.get_for_peer(to_bytes("2"), Keypair::generate().peer_id(), 3));
  // A full cache takes nothing more until a window leaves.
  MessageCache small(2, 1, 2);
  EXPECT_TRUE(small.put(to_bytes("a"), m));
  EXPECT_TRUE(small.put(to_bytes("b"), m));
  EXPECT_FALSE(small.put(to_bytes("c"), m));
  // With two windows kept, the first shift only ages "a" and "b"; the second drops them and frees
  // their room.
  small.shift();
  small.shift();
  EXPECT_TRUE(small.put(to_bytes("c"), m));
}

TEST(GossipsubCaches, SeenCacheExpiresAndStaysBounded) {
  TimePoint t0{};
  SeenCache seen(60s, 3);
  EXPECT_TRUE(seen.insert(to_bytes("a"), t0));
  // A refused repeat does not extend the entry's life: "a" still runs out at t0 + 60s, not at t0 +
  // 61s.
  EXPECT_FALSE(seen.insert(to_bytes("a"), t0 + 1s));
  seen.insert(to_bytes("b"), t0 + 10s);
  seen.expire(t0 + 59s);
  EXPECT_TRUE(seen.contains(to_bytes("a"), t0 + 59s));
  // Run out before the sweep: no longer counted, and may be remembered afresh.
  EXPECT_FALSE(seen.contains(to_bytes("a"), t0 + 60s));
  EXPECT_TRUE(seen.insert(to_bytes("a"), t0 + 60s));
  // The sweep must go by the renewed expiry of "a", t0 + 120s; acting on the old one, t0 + 60s,
  // would forget it too early.
  seen.expire(t0 + 61s);
  EXPECT_TRUE(seen.contains(to_bytes("a"), t0 + 61s));
  seen.expire(t0 + 120s);
  EXPECT_FALSE(seen.contains(to_bytes("a"), t0 + 120s));
  EXPECT_FALSE(seen.contains(to_bytes("b"), t0 + 120s));
  seen.insert(to_bytes("b"), t0 + 120s);
  seen.insert(to_bytes("c"), t0 + 121s);
  seen.insert(to_bytes("d"), t0 + 121s);
  // The fourth entry exceeds the bound of 3, so the oldest, "b", gives way although it would have
  // lived until t0 + 180s.
  seen.insert(to_bytes("e"), t0 + 121s);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen.contains(to_bytes("b"), t0 + 121s));
  EXPECT_TRUE(seen.contains(to_bytes("e"), t0 + 121s));
}

}  // namespace
}  // namespace qb::p2p::gossipsub::gossipsub_messages_test
