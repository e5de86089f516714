/*
 * Checks the DNS message codec by encoding a message with every supported record kind and decoding
 * it again, and by feeding the decoder hand-built packets. The packets cover what the encoder
 * would not produce: bad pointers, lengths that overrun the data, and names that are too long. The
 * encoder has refusals of its own, for invalid labels and for data that does not fit the record
 * type.
 */
#include <gtest/gtest.h>

#include "p2p/src/dns/message.h"

namespace qb::p2p::dns::dns_message_test {
namespace {

Message sample() {
  Message m;
  m.id = 0x1234;
  m.flags = kFlagResponse | kFlagAuthoritative;
  m.questions.push_back({"_dnsaddr.example.org", RecordType::txt, kClassIn});
  m.answers.push_back({"a.example.org", RecordType::a, kClassIn, 60, Ipv4{127, 0, 0, 1}});
  Ipv6 v6{};
  v6[15] = 1;
  m.answers.push_back({"a.example.org", RecordType::aaaa, kClassIn, 60, v6});
  m.answers.push_back({"_dnsaddr.example.org", RecordType::txt, kClassIn, 120,
                       std::vector<std::string>{"dnsaddr=/ip4/1.2.3.4/tcp/1", ""}});
  // The class is 0x8001, the Internet class 1 with the top bit set as mDNS uses it; the codec must
  // keep all 16 bits.
  m.answers.push_back(
      {"_qlbm3._udp.local", RecordType::ptr, 0x8001, 360, std::string("peer._qlbm3._udp.local")});
  m.additionals.push_back({"peer.local", RecordType::srv, kClassIn, 360, Srv{0, 0, 4001, "host.local"}});
  // A type the codec does not know keeps its data as raw bytes, so it still survives the round
  // trip.
  m.additionals.push_back({"x", static_cast<RecordType>(99), kClassIn, 1, Bytes{1, 2, 3}});
  return m;
}

TEST(DnsMessage, RoundTripsEveryRecordKind) {
  auto wire = encode(sample());
  ASSERT_TRUE(wire) << wire.error().text();
  auto back = decode(*wire);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, sample());
}

TEST(DnsMessage, FollowsBackwardCompressionPointers) {
  // Header, question "ab.c" A IN, answer named by a pointer to offset 12.
  Bytes wire{0, 1, 0x80, 0,    0,  1, 0, 1, 0, 0, 0, 0, 2, 'a', 'b', 1,  'c', 0, 0,
             1, 0, 1,    0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 5, 0,   4,   10, 0,   0, 1};
  auto m = decode(wire);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->answers.size(), 1u);
  // The answer holds only 0xc0 0x0c: the top two bits mark a pointer and the rest give offset 12,
  // just after the header.
  EXPECT_EQ(m->answers[0].name, "ab.c");
  EXPECT_EQ(std::get<Ipv4>(m->answers[0].data), (Ipv4{10, 0, 0, 1}));
}

TEST(DnsMessage, RefusesMalformedInput) {
  const Bytes header_one_answer{0, 1, 0x80, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  // The tail starts at offset 12, right after the header. A name of 0xc0 12 therefore points at
  // itself and 0xc0 20 points ahead; only pointers to earlier data are followed, which guarantees
  // that decoding ends.
  auto with = [&](Bytes tail) {
    Bytes w = header_one_answer;
    w.insert(w.end(), tail.begin(), tail.end());
    return w;
  };
  // After the name come type, class, a 4-byte TTL and a 2-byte data length. The cases with a
  // leading 0 use the root name, so the fault lies in the length or the data.
  struct Case {
    const char* what;
    Bytes wire;
  } cases[] = {
      {"short header", {0, 1, 0x80}},
      {"counts beyond the data", {0, 1, 0x80, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}},
      {"pointer to itself", with({0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4})},
      {"pointer forward", with({0xc0, 20, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4})},
      {"reserved label type", with({0x40, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4})},
      {"label past the end", with({9, 'a'})},
      {"A of 3 bytes", with({0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 3, 1, 2, 3})},
      {"AAAA of 4 bytes", with({0, 0, 28, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4})},
      {"TXT string past its data", with({0, 0, 16, 0, 1, 0, 0, 0, 0, 0, 2, 5, 'a'})},
      {"data past the end", with({0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 9, 1})},
      {"SRV without target", with({0, 0, 33, 0, 1, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 0, 1})},
      {"PTR longer than its data", with({0, 0, 12, 0, 1, 0, 0, 0, 0, 0, 1, 1, 'a', 0})},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.wire)) << c.what;
}

TEST(DnsMessage, RefusesOverlongNames) {
  Bytes wire{0, 1, 0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  // Each label is at its limit of 63 and valid alone, but together they take 5 * 64 + 1 = 321
  // bytes, over the 255 allowed for a name.
  for (int i = 0; i < 5; ++i) {
    wire.push_back(63);
    wire.insert(wire.end(), 63, 'a');
  }
  wire.insert(wire.end(), {0, 0, 1, 0, 1});
  EXPECT_FALSE(decode(wire));

  Message m;
  // 64 is one over the label limit. An empty label inside a name is refused too, while a single
  // trailing dot is accepted.
  m.questions.push_back({std::string(64, 'a') + ".org", RecordType::a});
  EXPECT_FALSE(encode(m));
  m.questions[0].name = "a..org";
  EXPECT_FALSE(encode(m));
  m.questions[0].name = "example.org.";
  EXPECT_TRUE(encode(m));
}

TEST(DnsMessage, RefusesDataOfTheWrongKind) {
  Message m;
  // The type says A but the variant holds a string; encoding fails instead of writing data that
  // contradicts its type.
  m.answers.push_back({"a", RecordType::a, kClassIn, 1, std::string("not an address")});
  EXPECT_FALSE(encode(m));
}

TEST(DnsMessage, NormalizesNames) {
  // Names compare without regard to case or a trailing dot, so both are removed to give one form.
  EXPECT_EQ(normalize_name("Example.ORG."), "example.org");
  EXPECT_EQ(normalize_name("a.b"), "a.b");
}

}  // namespace
}  // namespace qb::p2p::dns::dns_message_test
