/*
 * Checks how relay hop and stop messages and hole-punch messages are turned into bytes and back,
 * without any network. Full messages are encoded, decoded and compared, and a few short ones are
 * held against exact bytes. Other inputs are put together field by field with the proto helpers,
 * to reach what the encoders would not write. The decoders must skip unknown fields and addresses,
 * yet refuse bad ids, unknown types and anything over the size limits.
 */
#include <gtest/gtest.h>

#include "p2p/src/dcutr/messages.h"
#include "p2p/src/relay/messages.h"

namespace qb::p2p::relay::relay_messages_test {
namespace {

// The parse result is used unchecked, so pass only text that is a valid multiaddr.
Multiaddr addr(const char* text) { return *Multiaddr::parse(text); }

TEST(RelayMessages, HopRoundTripsEveryField) {
  auto id = Keypair::generate().peer_id();
  HopMessage m;
  m.type = HopMessage::Type::status;
  m.peer = PeerInfo{id, {addr("/ip4/127.0.0.1/tcp/4001")}};
  m.reservation = Reservation{1'700'086'400, {addr("/ip4/127.0.0.1/tcp/4002")}, Bytes{1, 2, 3}};
  // One half of the limit stays unset, to show that an absent value comes back absent and not as
  // zero. The stop test below leaves out the other half.
  m.limit = Limit{86400, std::nullopt};
  m.status = Status::ok;
  auto back = decode_hop(encode_hop(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);

  HopMessage reserve;  // the zero type is still written, so peers that require it see it
  EXPECT_EQ(encode_hop(reserve), (Bytes{0x08, 0x00}));
  // Empty input is a valid hop message: a missing type reads as zero, which is reserve.
  EXPECT_EQ(decode_hop({})->type, HopMessage::Type::reserve);
}

TEST(RelayMessages, StopRoundTripsAndStatusReplies) {
  StopMessage m;
  m.peer = PeerInfo{Keypair::generate().peer_id(), {}};
  m.limit = Limit{std::nullopt, 1 << 20};
  auto back = decode_stop(encode_stop(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  // 0x08 is field 1 as a varint, here type 1; 0x20 is field 4 as a varint, and 0x64 is 100, the
  // number of Status::ok.
  EXPECT_EQ(encode_stop(stop_status(Status::ok)), (Bytes{0x08, 0x01, 0x20, 0x64}));
  EXPECT_EQ(decode_hop(encode_hop(hop_status(Status::no_reservation)))->status, Status::no_reservation);
  EXPECT_EQ(status_name(Status::resource_limit_exceeded), "RESOURCE_LIMIT_EXCEEDED");
  // A number without a name keeps its value in the text, so an unfamiliar reply can still be told
  // apart in logs.
  EXPECT_EQ(status_name(static_cast<Status>(7)), "UNKNOWN(7)");
}

TEST(RelayMessages, ForeignAddressesAndFieldsAreSkipped) {
  Bytes peer;
  proto::put_bytes_field(peer, 1, Keypair::generate().peer_id().to_bytes());
  // The two bytes are the varint 0x5e + (3 << 7) = 478. Only this address is dropped; the peer and
  // its other address survive.
  proto::put_bytes_field(peer, 2, Bytes{0xde, 0x03});  // an unknown protocol code
  proto::put_bytes_field(peer, 2, addr("/ip4/1.2.3.4/tcp/1").to_bytes());
  proto::put_varint_field(peer, 9, 5);
  Bytes msg;
  proto::put_varint_field(msg, 1, 1);
  proto::put_bytes_field(msg, 2, peer);
  proto::put_string_field(msg, 15, "future");
  auto m = decode_hop(msg);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->type, HopMessage::Type::connect);
  ASSERT_TRUE(m->peer);
  EXPECT_EQ(m->peer->addrs, std::vector{addr("/ip4/1.2.3.4/tcp/1")});
}

// Builds a connect message with n copies of one address. Repeats count towards the limit, so n
// alone decides whether it is accepted.
Bytes many_addrs_peer(std::size_t n) {
  Bytes peer;
  proto::put_bytes_field(peer, 1, Keypair::generate().peer_id().to_bytes());
  for (std::size_t i = 0; i < n; ++i) proto::put_bytes_field(peer, 2, addr("/ip4/1.2.3.4/tcp/1").to_bytes());
  Bytes msg;
  proto::put_varint_field(msg, 1, 1);
  proto::put_bytes_field(msg, 2, peer);
  return msg;
}

TEST(RelayMessages, RefusesMalformedInput) {
  Bytes bad_id;
  proto::put_varint_field(bad_id, 1, 1);
  // The inner bytes are field 1 with length 2, so the framing is sound and only the id itself is
  // wrong.
  proto::put_bytes_field(bad_id, 2, Bytes{0x0a, 0x02, 0xff, 0xff});
  Bytes no_id;
  proto::put_varint_field(no_id, 1, 1);
  proto::put_bytes_field(no_id, 2, Bytes{});
  Bytes big_voucher;
  Bytes res;
  proto::put_bytes_field(res, 3, Bytes(kMaxVoucherSize + 1, 0));
  proto::put_bytes_field(big_voucher, 3, res);
  // The text need only occur somewhere in the error. An empty text matches any error, so the
  // truncated case checks the refusal alone.
  struct Case {
    const char* name;
    Bytes data;
    const char* text;
  };
  const Case cases[] = {
      {"unknown type", {0x08, 0x03}, "HopMessage.type: unknown type 3"},
      {"type as bytes", {0x0a, 0x00}, "HopMessage.type: invalid wire type"},
      {"truncated", {0x12, 0x05, 0x01}, ""},
      {"bad peer id", bad_id, "HopMessage.peer: Peer.id: invalid peer id"},
      {"missing peer id", no_id, "Peer.id: missing field"},
      {"too many addresses", many_addrs_peer(kMaxAddrs + 1), "too many addresses"},
      {"voucher too long", big_voucher, "voucher too long"},
      {"too large", Bytes(kMaxMessageSize + 1, 0), "message too large"},
  };
  for (const auto& c : cases) {
    auto m = decode_hop(c.data);
    ASSERT_FALSE(m) << c.name;
    EXPECT_NE(m.error().text().find(c.text), std::string::npos) << c.name << ": " << m.error().text();
  }
  // Exactly the maximum is still accepted, which with the case of one more above pins the limit
  // from both sides.
  EXPECT_TRUE(decode_hop(many_addrs_peer(kMaxAddrs)));
  EXPECT_FALSE(decode_stop(Bytes{0x08, 0x02}));
  // A reservation field means nothing in a stop message and is skipped.
  EXPECT_TRUE(decode_stop(Bytes{0x08, 0x00, 0x2a, 0x00}));
}

}  // namespace
}  // namespace qb::p2p::relay::relay_messages_test

namespace qb::p2p::dcutr::relay_messages_test {
namespace {

TEST(DcutrMessages, RoundTripsAndRefusesMalformed) {
  HolePunch m{HolePunch::Type::connect, {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")}};
  auto back = decode_hole_punch(encode_hole_punch(m));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  // 0xac 0x02 is the varint 44 + 2 * 128 = 300, the number of sync.
  EXPECT_EQ(decode_hole_punch(Bytes{0x08, 0xac, 0x02})->type, HolePunch::Type::sync);
  // Unlike a hop message, an empty one is refused here, as are types 0 and 101, next to connect at
  // 100.
  const Bytes bad[] = {{}, {0x08, 0x00}, {0x08, 0x65}, {0x12, 0x01}, Bytes(kMaxMessageSize + 1, 0)};
  for (const auto& b : bad) EXPECT_FALSE(decode_hole_punch(b)) << hex_encode(b);
  Bytes many{0x08, 0x64};
  // The loop includes kMaxAddrs itself, so it writes one address more than allowed.
  for (std::size_t i = 0; i <= kMaxAddrs; ++i) proto::put_bytes_field(many, 2, m.obs_addrs[0].to_bytes());
  EXPECT_FALSE(decode_hole_punch(many));
}

}  // namespace
}  // namespace qb::p2p::dcutr::relay_messages_test
