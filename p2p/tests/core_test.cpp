/*
 * Checks the identity types that the rest of the p2p code builds on: multiaddrs in text and
 * binary, peer ids in their several spellings, and Ed25519 keys. Most tests go out through one
 * form and back through the other, then compare with fixed vectors. The refusal tests matter as
 * much, because ids are compared for equality and two encodings of one id must not both be
 * accepted.
 */
#include <gtest/gtest.h>

#include "base/src/proto.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"

namespace qb::p2p::core_test {
namespace {

TEST(Multiaddr, TextAndBinaryRoundTrip) {
  const char* cases[] = {
      "/ip4/127.0.0.1/tcp/4001",
      "/ip6/::1/tcp/0",
      "/ip4/1.2.3.4/udp/4001/quic-v1",
      "/dns4/example.com/tcp/443",
      "/dnsaddr/bootstrap.example.org",
      "/ip4/1.2.3.4/tcp/1/p2p/12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA/p2p-circuit/p2p/"
      "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
  };
  for (const char* text : cases) {
    auto m = Multiaddr::parse(text);
    ASSERT_TRUE(m) << text << ": " << m.error().text();
    // The text must come back exactly, so each case has to be written in its canonical form.
    EXPECT_EQ(m->to_string(), text);
    auto back = Multiaddr::from_bytes(m->to_bytes());
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, *m);
  }
  // Fixed bytes pin the format itself: code 4 and four address bytes, then code 6 and the port in
  // big-endian order, 0x0fa1 = 15 * 256 + 161 = 4001.
  EXPECT_EQ(Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")->to_bytes(),
            (Bytes{0x04, 127, 0, 0, 1, 0x06, 0x0f, 0xa1}));
}

TEST(Multiaddr, RefusesMalformedAndUnknown) {
  const char* bad[] = {
      "",    "ip4/1.2.3.4",         "/ip4/300.1.1.1", "/tcp/70000", "/tcp",
      "/ws", "/ip4/1.2.3.4//tcp/1", "/p2p/notapeer",  "/dns4/",     "/dns4/\xff.example/tcp/1"};
  for (const char* text : bad) EXPECT_FALSE(Multiaddr::parse(text)) << text;
  // In order: an IPv4 address with two of its four bytes, a code that is not supported, a peer id
  // announcing 5 bytes with 2 present, a DNS name announcing 16 with 1 present, and a varint that
  // never ends.
  const Bytes bad_bytes[] = {{0x04, 1, 2}, {0xde, 0x03}, {0xa5, 0x03, 0x05, 1, 2}, {0x35, 0x10, 'a'}, {0x80}};
  for (const auto& b : bad_bytes) EXPECT_FALSE(Multiaddr::from_bytes(b)) << hex_encode(b);
}

TEST(PeerId, Ed25519VectorFromTheKeyFormat) {
  auto key = PublicKey::from_protobuf(
      *hex_decode("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"));
  ASSERT_TRUE(key);
  auto id = PeerId::from_public_key(*key);
  // 00 is the identity multihash and 24 its length, 36 bytes: the four bytes 08 01 12 20 followed
  // by the 32-byte key.
  EXPECT_EQ(hex_encode(id.to_bytes()).substr(0, 12), "002408011220");
  EXPECT_EQ(id.to_base58().substr(0, 8), "12D3KooW");
  auto parsed = PeerId::parse(id.to_base58());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id);
  EXPECT_EQ(parsed->public_key(), *key);
}

TEST(PeerId, ParsesCidAndLegacyForms) {
  auto cid = PeerId::parse("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe");
  ASSERT_TRUE(cid) << cid.error().text();
  EXPECT_EQ(cid->to_base58(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
  // This id holds a SHA-256 digest rather than the key, so no key can be recovered from it.
  EXPECT_FALSE(cid->public_key());
  for (const char* bad :
       {"", "bafyb", "Qm0OIl", "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqx"})
    EXPECT_FALSE(PeerId::parse(bad)) << bad;
}

// Varints padded with zero groups are refused; a key spelled another way still makes a
// valid id, but not one that stands for the key.
TEST(PeerId, OneSpellingPerIdAndKey) {
  auto key = Keypair::from_seed(Bytes(32, 5))->public_key();
  Bytes raw(key.raw().begin(), key.raw().end());
  // `reordered` writes field 2 before field 1, and `extra` appends a field 3; both still carry the
  // same raw key.
  Bytes reordered, extra = key.to_protobuf();
  proto::put_bytes_field(reordered, 2, raw);
  proto::put_varint_field(reordered, 1, 1);
  proto::put_varint_field(extra, 3, 0);
  // 0x80 0x00 spells zero in two bytes, and 0xa4 0x00 spells 0x24 = 36 in two bytes. Each value is
  // right, so only the padding can cause the refusal.
  Bytes padded_code{0x80, 0x00, 0x24}, padded_length{0x00, 0xa4, 0x00};
  for (auto* mh : {&padded_code, &padded_length}) {
    Bytes canonical = key.to_protobuf();
    mh->insert(mh->end(), canonical.begin(), canonical.end());
    EXPECT_FALSE(PeerId::from_bytes(*mh)) << hex_encode(*mh);
  }
  for (const auto& encoded : {reordered, extra}) {
    Bytes mh{0x00, static_cast<std::uint8_t>(encoded.size())};
    mh.insert(mh.end(), encoded.begin(), encoded.end());
    auto id = PeerId::from_bytes(mh);
    ASSERT_TRUE(id) << hex_encode(mh);
    // Ids compare by their bytes, so the odd spelling is a different peer, and handing out the key
    // for it would tie one key to two ids.
    EXPECT_NE(*id, PeerId::from_public_key(key));
    EXPECT_FALSE(id->public_key()) << hex_encode(mh);
  }
}

TEST(Keys, SignAndVerify) {
  auto k = Keypair::generate();
  Bytes msg = to_bytes("hello");
  Bytes sig = k.sign(msg);
  EXPECT_TRUE(k.public_key().verify(msg, sig));
  // One flipped bit must be enough to make verification fail.
  sig[0] ^= 1;
  EXPECT_FALSE(k.public_key().verify(msg, sig));
  auto seeded = Keypair::from_seed(Bytes(32, 7));
  ASSERT_TRUE(seeded);
  EXPECT_EQ(seeded->peer_id(), Keypair::from_seed(Bytes(32, 7))->peer_id());
  // Another key type in the protobuf form is refused, not misread.
  EXPECT_FALSE(PublicKey::from_protobuf(
      *hex_decode("0802122053DADF1D5A164D6B4ACDB15E24AA4C5B1D3461BDBD42ABEDB0A4404D56CED8FB")));
}

}  // namespace
}  // namespace qb::p2p::core_test
