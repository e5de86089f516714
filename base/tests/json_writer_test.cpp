/*
 * Pins down the exact JSON text that JsonWriter and to_json produce. The JsonWriter tests pass in
 * a string, let the writer append to it and compare that string; the to_json tests compare the
 * text member of the result. Floats and repaired text are also handed to independent readers,
 * std::from_chars and nlohmann::json, so that a wrong expectation cannot hide a wrong writer. No
 * state is shared between the tests.
 */
#include "base/src/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

namespace qb::json_writer_test {
namespace {

std::string f64_text(double v) { return to_json(v).text; }

// The digits of a number's text without sign, point, exponent and leading or trailing zeros.
std::string significant_digits(std::string_view number) {
  std::string d;
  // The exponent is cut off first because its digits are not significant: of "1.5e16" only "1.5"
  // is scanned. Without an 'e', find gives npos and substr keeps the whole text.
  for (char c : number.substr(0, number.find('e')))
    if (c >= '0' && c <= '9') d.push_back(c);
  // Zero has no significant digits, so "0.0" and "0e+00" both come out empty and compare equal.
  const auto first = d.find_first_not_of('0');
  if (first == std::string::npos) return "";
  // Zeros inside the number stay, those at both ends go: "0.00001234" collects 000001234 and
  // yields 1234, while "100.0" collects 1000 and yields 1, the same as "1e+02".
  return d.substr(first, d.find_last_not_of('0') - first + 1);
}

// `n` replacement characters (U+FFFD).
std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xef\xbf\xbd";
  return s;
}

TEST(JsonWriter, PlacesCommasInNestedArraysAndObjects) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  w.begin_array().end_array();
  // A comma depends on what came before at the same level: "b" needs one because the empty array
  // under "a" was a complete value, although nothing was written inside it.
  w.begin_array()
      .u64(1)
      .begin_object()
      .key("a")
      .begin_array()
      .end_array()
      .key("b")
      .null()
      .end_object()
      .end_array();
  w.begin_object().end_object();
  w.begin_object().key("x").begin_object().key("y").i64(-2).end_object().key("z").boolean(false).end_object();
  // After two nested objects have closed, the writer must still know that the outer array already
  // has elements.
  w.u64(7);
  w.end_array();
  EXPECT_EQ(out, R"([[],[1,{"a":[],"b":null}],{},{"x":{"y":-2},"z":false},7])");
}

TEST(JsonWriter, RawValuesTakeTheirPlaceLikeAnyOtherValue) {
  std::string out;
  JsonWriter w(out);
  // Raw text is inserted as it stands, without quotes or escapes, yet it counts as one value, so
  // the comma before "b" and those inside the array still appear.
  w.begin_object()
      .key("a")
      .raw(R"({"k":[1,2]})")
      .key("b")
      .begin_array()
      .raw("1")
      .raw("[]")
      .string("s")
      .end_array();
  w.field("c", JsonText{"null"}).end_object();
  EXPECT_EQ(out, R"({"a":{"k":[1,2]},"b":[1,[],"s"],"c":null})");
  // A default-constructed JsonText is written as null, which keeps the array valid JSON where an
  // empty text would leave a bare comma.
  EXPECT_EQ(to_json(std::vector<JsonText>{{}, {"1"}}).text, "[null,1]");
}

TEST(JsonWriter, AppendsAfterWhatTheStringHolds) {
  std::string out = "prefix:";
  JsonWriter w(out);
  // The existing text is not taken for an earlier element, so no comma is put before the bracket.
  w.begin_array().string("a").end_array();
  EXPECT_EQ(out, R"(prefix:["a"])");
}

struct TextCase {
  std::string_view input;
  // The expected text includes the surrounding quotes.
  std::string_view json;
};

TEST(JsonWriter, EscapesQuotesBackslashesAndControlCharacters) {
  const TextCase cases[] = {
      {"", R"("")"},
      {"plain text / 0x7f:\x7f", "\"plain text / 0x7f:\x7f\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.input).text, c.json) << c.input;
}

// Long runs are scanned a word at a time: a byte that needs care must be found at every
// place in a word, and the bytes at the edges of the plain range must pass unchanged.
TEST(JsonWriter, FindsTheByteThatNeedsEscapingAtEveryPlaceInALongText) {
  // The last entry is a lone UTF-8 continuation byte: it is replaced by U+FFFD, not escaped.
  const std::pair<char, std::string_view> special[] = {
      {'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}, {'\x80', "\xEF\xBF\xBD"}};
  // These 23 bytes include the direct neighbours of the special ones: '!' and '#' around the
  // quote, '[' and ']' around the backslash, the space just above 0x1f, and 0x7f just below 0x80.
  // An off-by-one in a range check would alter one of them.
  const std::string plain = "0123456789abcdef ~\x7f!#[]";
  for (const auto& [byte, escaped] : special) {
    for (std::size_t at = 0; at < plain.size(); ++at) {
      std::string input = plain;
      input[at] = byte;
      const std::string expected = "\"" + plain.substr(0, at) + std::string(escaped) + plain.substr(at + 1) + "\"";
      // Going through unsigned char prints 0x80 as 128, also where plain char is signed.
      EXPECT_EQ(to_json(input).text, expected) << "byte " << int(static_cast<unsigned char>(byte)) << " at " << at;
    }
  }
  EXPECT_EQ(to_json(plain).text, "\"" + plain + "\"");
}

TEST(JsonWriter, RepairsInvalidUtf8WithOneReplacementPerMaximalSubpart) {
  const auto q = [](std::string_view inner) { return "\"" + std::string(inner) + "\""; };
  // A maximal subpart is the longest start of a valid character. E2 82 could still become one, so
  // it gives a single replacement. E0 must be followed by A0 to BF, so in E0 80 AF the 80 already
  // breaks the form and the three bytes are replaced one by one. ED A0 and F4 90 fail at the
  // second byte in the same way.
  const std::pair<std::string_view, std::string> cases[] = {
      {"\xff", q(fffd(1))},
      {"a\x80z", q("a" + fffd(1) + "z")},
      {"\xc3", q(fffd(1))},                         // truncated at the end
      {"\xe2\x82", q(fffd(1))},                     // truncated three-byte form
      {"\xe2\x82x", q(fffd(1) + "x")},              // broken by an ASCII byte
      {"\xf0\x9f\x98", q(fffd(1))},                 // truncated four-byte form
      {"\xc0\xaf", q(fffd(2))},                     // overlong: neither byte can start a character
      {"\xe0\x80\xaf", q(fffd(3))},                 // overlong three-byte form
      {"\xed\xa0\x80", q(fffd(3))},                 // UTF-16 surrogate
      {"\xf4\x90\x80\x80", q(fffd(4))},             // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", q("\xf4\x8f\xbf\xbf")},  // U+10FFFF itself is kept
      {"\xed\x9f\xbf", q("\xed\x9f\xbf")},          // U+D7FF, just below the surrogates
      {"\"\xc3\"", q("\\\"" + fffd(1) + "\\\"")},
  };
  for (const auto& [input, json] : cases) {
    const std::string out = to_json(input).text;
    // dump throws on invalid UTF-8, so the message shows the expected text, which is valid, and
    // not the output under test.
    EXPECT_EQ(out, json) << nlohmann::json(json).dump();
    EXPECT_TRUE(nlohmann::json::accept(out));
  }
  // Keys go through the same path as values.
  std::string out;
  JsonWriter(out).begin_object().key("k\xff\n").u64(1).end_object();
  EXPECT_EQ(out, "{\"k" + fffd(1) + "\\n\":1}");
}

TEST(JsonWriter, WritesIntegersInPlainDecimal) {
  EXPECT_EQ(to_json(std::uint64_t{0}).text, "0");
  EXPECT_EQ(to_json(std::numeric_limits<std::uint64_t>::max()).text, "18446744073709551615");
  // The smallest value has no positive counterpart in 64 bits, so a writer that simply negated it
  // before printing would overflow.
  EXPECT_EQ(to_json(std::numeric_limits<std::int64_t>::min()).text, "-9223372036854775808");
  EXPECT_EQ(to_json(std::int64_t{-1}).text, "-1");
  // Narrow types are numbers, not characters.
  EXPECT_EQ(to_json(std::uint8_t{255}).text, "255");
  EXPECT_EQ(to_json(std::int8_t{-128}).text, "-128");
  EXPECT_EQ(to_json(true).text, "true");
  EXPECT_EQ(to_json(false).text, "false");
}

TEST(JsonWriter, WritesFloatsInTheirShortestForm) {
  // Plain notation runs from 0.00001 up to below 1e16, and whole numbers there get ".0"; outside
  // that range an exponent is used, without ".0". NaN and the infinities have no JSON form and
  // become null. Negative zero keeps its sign.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {2.0, "2.0"},
      {-3.0, "-3.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100.0"},
      {123.456, "123.456"},
      {-1.25, "-1.25"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {0.00001, "0.00001"},
      {0.00001234, "0.00001234"},
      {0.000001, "1e-6"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(f64_text(v), text) << text;
  EXPECT_EQ(to_json(0.5f).text, "0.5");
}

TEST(JsonWriter, FloatsReadBackToTheSameValue) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Random bits, unlike random values, reach every exponent, subnormals and both signs. About
    // one pattern in 2048 has all exponent bits set, so some ten of the 20000 are NaN or infinite
    // and take the null branch.
    const double v = std::bit_cast<double>(rng());
    const std::string text = f64_text(v);
    if (!std::isfinite(v)) {
      EXPECT_EQ(text, "null");
      continue;
    }
    double back = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(r.ec, std::errc{}) << text;
    ASSERT_EQ(r.ptr, text.data() + text.size()) << text;
    // Comparing bits tells -0.0 from 0.0, which == would not.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
    // The same significant digits as the shortest scientific form: no padding digits.
    char sci[32];
    // Without a precision, to_chars gives the shortest digits that read back exactly. At most 24
    // characters are needed (sign, 17 digits, point, e-308), so 32 are enough.
    const auto s = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    ASSERT_EQ(significant_digits(text), significant_digits(std::string_view(sci, s.ptr))) << text;
    // The parser takes a number without point or exponent for an integer, so this fails if 1.0
    // were written as 1.
    ASSERT_TRUE(nlohmann::json::parse(text).is_number_float()) << text;
  }
}

TEST(JsonWriter, WritesBytesAsPaddedBase64) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"f", R"("Zg==")"},
      {"fo", R"("Zm8=")"},
      {"foo", R"("Zm9v")"},
      {"foob", R"("Zm9vYg==")"},
      {"fooba", R"("Zm9vYmE=")"},
      {"foobar", R"("Zm9vYmFy")"},
  };
  for (const auto& [plain, json] : cases) {
    std::string out;
    JsonWriter(out).base64(as_bytes(plain));
    EXPECT_EQ(out, json);
  }
  // FB FF BF splits into the six-bit groups 62, 63, 62, 63, which are the symbols "+/+/" of the
  // standard alphabet; the URL-safe one would differ here. The remaining zero byte gives "AA==".
  const Bytes high{0xfb, 0xff, 0xbf, 0x00};
  std::string out;
  JsonWriter w(out);
  w.begin_array().base64(high).base64(high).end_array();
  EXPECT_EQ(out, R"(["+/+/AA==","+/+/AA=="])");

  // A large payload after existing text: the string grows by exactly the encoded length.
  Bytes big(300'001);
  // The second term shifts the pattern in each block of 256 bytes; i * 131 alone would repeat, as
  // byte 256 would equal byte 0.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  std::string grown = "[1,";
  JsonWriter g(grown);
  g.base64(big);
  // Three bytes of prefix, two quotes and four symbols per started group of three: (300001 + 2) /
  // 3 = 100001 groups, 400004 symbols, 400009 bytes in all.
  ASSERT_EQ(grown.size(), 3 + 2 + (big.size() + 2) / 3 * 4);
  EXPECT_EQ(grown.substr(3), "\"" + base64_encode(big) + "\"");
}

TEST(JsonWriter, WritesContainersOptionalsAndVariants) {
  EXPECT_EQ(to_json(std::vector<std::string>{}).text, "[]");
  EXPECT_EQ(to_json(std::vector<std::string>{"a", "b"}).text, R"(["a","b"])");
  EXPECT_EQ(to_json(std::map<std::string, int>{}).text, "{}");
  // std::map iterates in key order, so "a" comes first whatever the insertion order. The
  // unordered_map below has a single entry because its order is unspecified.
  EXPECT_EQ(to_json(std::map<std::string, int>{{"b", 2}, {"a", -1}}).text, R"({"a":-1,"b":2})");
  EXPECT_EQ(to_json(std::unordered_map<std::string, bool>{{"k", true}}).text, R"({"k":true})");
  EXPECT_EQ(to_json(std::nullopt).text, "null");
  EXPECT_EQ(to_json(std::optional<std::uint64_t>{}).text, "null");
  EXPECT_EQ(to_json(std::optional<std::uint64_t>{5}).text, "5");
  EXPECT_EQ(to_json(std::variant<std::string, std::uint32_t>{"x"}).text, R"("x")");
  EXPECT_EQ(to_json(std::variant<std::string, std::uint32_t>{7u}).text, "7");
  // A string literal converts to bool as readily as to a pointer, so this would read "true" if the
  // wrong overload were picked.
  EXPECT_EQ(to_json("literal").text, R"("literal")");
  EXPECT_EQ(to_json(JsonText{R"({"a":1})"}).text, R"({"a":1})");
  // Nesting in an order other than that of the declarations.
  const std::vector<std::map<std::string, std::vector<std::optional<double>>>> nested{
      {{"a", {1.0, std::nullopt}}}, {}};
  EXPECT_EQ(to_json(nested).text, R"([{"a":[1.0,null]},{}])");
  std::string out;
  JsonWriter w(out);
  // An absent value still writes its key, with null, and the field is not left out.
  w.begin_object()
      .field("list", std::vector<int>{1, 2})
      .field("none", std::nullopt)
      .field("t", "v")
      .end_object();
  EXPECT_EQ(out, R"({"list":[1,2],"none":null,"t":"v"})");
}

}  // namespace
}  // namespace qb::json_writer_test
