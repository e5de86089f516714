/*
 * Compares the hex, content id, SHA-256, Base64 and Base58 helpers with fixed vectors. The codecs
 * are checked in both directions, and malformed text must give an empty result instead of a
 * partial decoding.
 */
#include "base/src/encoding.h"

#include <gtest/gtest.h>

namespace qb::encoding_test {
namespace {

TEST(Hex, RoundTripsAndRejectsMalformed) {
  Bytes data{0x00, 0x01, 0xab, 0xff};
  EXPECT_EQ(hex_encode(data), "0001abff");
  // Decoding accepts either letter case, though encoding writes lower case.
  EXPECT_EQ(hex_decode("0001ABff"), data);
  // An odd number of digits leaves half a byte; the next case has an even length but no hex
  // digits.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
  // Empty text is valid and decodes to an empty value, which differs from the failures above.
  EXPECT_EQ(hex_decode(""), Bytes{});
}

TEST(Cid, AcceptsOnlySixtyFourLowerHex) {
  std::string ok(64, 'a');
  EXPECT_TRUE(is_cid(ok));
  EXPECT_FALSE(is_cid(std::string(63, 'a')));
  EXPECT_FALSE(is_cid(std::string(64, 'A')));
  std::string dotted = ok;
  // The length is still 64, so only the check of the characters can reject it.
  dotted[10] = '.';
  EXPECT_FALSE(is_cid(dotted));
  EXPECT_EQ(sha256_hex(as_bytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, PiecesAndRestartsGiveTheOneShotDigest) {
  // FIPS 180-2's two-block vector, and the empty message.
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  const char* two_blocks_hex = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
  const char* empty_hex = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(sha256_hex(as_bytes(two_blocks)), two_blocks_hex);
  EXPECT_EQ(sha256_hex({}), empty_hex);

  // One hasher serves all the digests below, so each finish_hex() must also reset it for the next
  // message.
  Sha256Hasher h;
  EXPECT_EQ(h.finish_hex(), empty_hex);
  // The cuts give an empty first piece, a single byte, all but the last byte, and an empty second
  // piece.
  for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{55}, two_blocks.size()}) {
    h.update(as_bytes(std::string_view(two_blocks).substr(0, cut)));
    h.update(as_bytes(std::string_view(two_blocks).substr(cut)));
    EXPECT_EQ(h.finish_hex(), two_blocks_hex) << cut;
  }
  h.update(as_bytes("abc"));
  EXPECT_EQ(h.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct B64Case {
  const char* plain;
  const char* encoded;
};

TEST(Base64, MatchesRfc4648Vectors) {
  // Three bytes become four characters, and = fills the last group: one byte needs two of them,
  // two bytes need one.
  const B64Case cases[] = {{"", ""},
                           {"f", "Zg=="},
                           {"fo", "Zm8="},
                           {"foo", "Zm9v"},
                           {"foob", "Zm9vYg=="},
                           {"fooba", "Zm9vYmE="},
                           {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(as_bytes(c.plain)), c.encoded);
    EXPECT_EQ(base64_decode(c.encoded), to_bytes(c.plain)) << c.encoded;
  }
}

TEST(Base64, RejectsMalformedInput) {
  // Covers wrong lengths, missing padding, a lone digit that cannot form a byte, foreign
  // characters, and padding before the end.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "Zg==Zg==", "=Zg=", "Zm 9"}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Base58, MatchesBitcoinAlphabetVectors) {
  struct Case {
    Bytes data;
    const char* text;
  };
  // Each leading zero byte becomes one "1", so three of them give "111"; dropping them would lose
  // the length on the way back.
  const Case cases[] = {
      {{}, ""},
      {{0x00}, "1"},
      {{0x00, 0x00, 0x00, 0x28, 0x7f, 0xb4, 0xcd}, "111233QC4"},
      {to_bytes("Hello World!"), "2NEpo7TZRRrLZSi2U"},
      {{0xff}, "5Q"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base58_encode(c.data), c.text);
    EXPECT_EQ(base58_decode(c.text), c.data) << c.text;
  }
  // These four look-alike characters are not in the alphabet.
  EXPECT_FALSE(base58_decode("0OIl"));
}

}  // namespace
}  // namespace qb::encoding_test
