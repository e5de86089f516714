// The strict JSON reader: syntax, positions in reasons, nesting, numbers and the typed
// extractions shared by the record readers and the command dispatcher.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/src/json/reader.h"
#include "core/src/json/value.h"

namespace qb::core::json_value_test {
namespace {

using json::Value;

// "ok" or the refusal's reason.
std::string outcome(std::string_view text) {
  // Parses the whole text as one document and drops the tree. The error text carries the position,
  // so a table row checks reason and place in one comparison.
  auto v = json::parse_json_value(text);
  return v ? "ok" : v.error().text();
}

// Wraps the inner text in the given number of arrays: nested(2, "1") gives "[[1]]". The text is
// built without a check, so callers can also make malformed input.
std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(JsonSyntax, AcceptsAndRefusesWithPlace) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // Whitespace is exactly space, tab, line feed and carriage return; nothing else,
      // a byte-order mark included.
      {" \t\r\n{}\n \t\r", "ok"},
      {"\xEF\xBB\xBF{}", "expected a value, found a byte-order mark at line 1 column 1"},
      {"\f{}", "expected a value at line 1 column 1"},
      {"\xC2\xA0{}", "expected a value at line 1 column 1"},
      {"{}\f", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"", "unexpected end of input, expected a value at line 1 column 0"},
      {"  \n ", "unexpected end of input, expected a value at line 2 column 1"},
      // Literals.
      {"true", "ok"},
      {"false", "ok"},
      {"null", "ok"},
      {"tru", "unexpected end of input in `true` at line 1 column 3"},
      {"nul!", "invalid literal, expected `null` at line 1 column 4"},
      {"True", "expected a value at line 1 column 1"},
      {"truex", "trailing characters at line 1 column 5"},
      // Structure.
      {R"({"a":[1,{"b":null}],"c":{}})", "ok"},
      {"[1,]", "trailing comma in an array at line 1 column 4"},
      {R"({"a":1,})", "trailing comma in an object at line 1 column 8"},
      {"[,1]", "expected a value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` in an array at line 1 column 4"},
      {R"({"a" 1})", "expected `:` after an object key at line 1 column 6"},
      {"{1:2}", "expected a string as an object key at line 1 column 2"},
      {"{'a':1}", "expected a string as an object key at line 1 column 2"},
      {R"({"a":1 "b":2})", "expected `,` or `}` in an object at line 1 column 8"},
      {"[1", "unexpected end of input in an array at line 1 column 2"},
      {R"({"a":)", "unexpected end of input, expected a value at line 1 column 5"},
      {"[1,\n2,\n]", "trailing comma in an array at line 3 column 1"},
      {"{\n  \"a\": tru\n}", "invalid literal, expected `true` at line 2 column 11"},
      // Strings: escapes decoded, raw control characters and broken escapes refused.
      {R"("\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")", "ok"},
      {"\"a\tb\"", "control character in a string at line 1 column 3"},
      {R"("\x")", "invalid escape in a string at line 1 column 3"},
      {R"("\u12G4")", "invalid hex digit in a \\u escape at line 1 column 6"},
      {R"("abc)", "unexpected end of input in a string at line 1 column 4"},
      {R"("\ud800")", "lone high surrogate in a \\u escape at line 1 column 7"},
      {R"("\ud800x")", "lone high surrogate in a \\u escape at line 1 column 7"},
      {R"("\udc00")", "lone low surrogate in a \\u escape at line 1 column 7"},
      {R"("\ud800\u0041")",
       "high surrogate not followed by a low surrogate in a \\u escape at line 1 column 13"},
      {R"("\ud800\ud800")",
       "high surrogate not followed by a low surrogate in a \\u escape at line 1 column 13"},
      // UTF-8: well-formed sequences of every length pass, anything else is refused.
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", "ok"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in a string at line 1 column 2"},          // overlong
      {"\"\xE0\x80\xAF\"", "invalid UTF-8 in a string at line 1 column 2"},      // overlong
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in a string at line 1 column 2"},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in a string at line 1 column 2"},  // > U+10FFFF
      {"\"ab\xE2\x82\"", "invalid UTF-8 in a string at line 1 column 4"},        // cut short
      {"\"\x80\"", "invalid UTF-8 in a string at line 1 column 2"},              // lone continuation
      {"\"\xFF\"", "invalid UTF-8 in a string at line 1 column 2"},
      {"{\"\xFF\":1}", "invalid UTF-8 in a string at line 1 column 3"},  // in a key too
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

TEST(JsonSyntax, NumberGrammar) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A number ends where the grammar can go no further, and what follows is judged separately:
  // "0x10" is a complete 0 with trailing characters at column 2, and "1.5.3" stops before its
  // second point. Size matters for fractions and exponents only: "1e400" exceeds a double and is
  // refused at its last character, while "1e-400" may round to zero and a 30-digit integer passes.
  const Case cases[] = {
      {"0", "ok"},
      {"-0", "ok"},
      {"7", "ok"},
      {"-12", "ok"},
      {"1.5", "ok"},
      {"-0.0", "ok"},
      {"1e5", "ok"},
      {"1E+5", "ok"},
      {"2.5e-3", "ok"},
      {"123456789012345678901234567890", "ok"},  // an integer beyond every width
      {"1e-400", "ok"},                          // rounds to zero
      {"01", "invalid number: leading zero at line 1 column 2"},
      {"-01", "invalid number: leading zero at line 1 column 3"},
      {"+1", "expected a value at line 1 column 1"},
      {".5", "expected a value at line 1 column 1"},
      {"-", "unexpected end of input in a number at line 1 column 1"},
      {"--1", "invalid number: expected a digit at line 1 column 2"},
      {"-a", "invalid number: expected a digit at line 1 column 2"},
      {"1.", "unexpected end of input in a number at line 1 column 2"},
      {"1.e5", "invalid number: expected a digit after `.` at line 1 column 3"},
      {"1e", "unexpected end of input in a number at line 1 column 2"},
      {"1e+", "unexpected end of input in a number at line 1 column 3"},
      {"1ex", "invalid number: expected a digit in the exponent at line 1 column 3"},
      {"1.5.3", "trailing characters at line 1 column 4"},
      {"0x10", "trailing characters at line 1 column 2"},
      {"Infinity", "expected a value at line 1 column 1"},
      {"NaN", "expected a value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1.5e999", "number out of range at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

TEST(JsonSyntax, NestingLimit) {
  EXPECT_EQ(outcome(nested(128)), "ok");
  // The limit of 128 is inclusive. The bracket that would open level 129 is the one reported,
  // hence column 129.
  EXPECT_EQ(outcome(nested(129)), "recursion limit exceeded at line 1 column 129");
  std::string objects;
  // Objects count towards the same limit as arrays. Each opening takes five characters, which
  // fixes the column expected below.
  for (int i = 0; i < 128; ++i) objects += R"({"a":)";
  objects += "1" + std::string(128, '}');
  EXPECT_EQ(outcome(objects), "ok");
  // One more object makes 129 levels. The first 128 openings fill 128 * 5 = 640 columns, so the
  // refused brace stands at 641.
  EXPECT_EQ(outcome(R"({"a":)" + objects + "}"), "recursion limit exceeded at line 1 column 641");
  // Far too deep input is refused at the limit, without reading (or recursing) further.
  EXPECT_EQ(outcome(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonValue, TreeContent) {
  auto v = json::parse_json_value(R"({"a":[1,"x\u00e9",null,true,{"b":false}],"k":-2.5,"a":"last"})");
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_TRUE(v->is_object());
  // Duplicate keys stay in the member list in source order: "a", "k" and "a" again make three
  // entries.
  ASSERT_EQ(v->members().size(), 3u);
  // Taken by position because a lookup of "a" yields the later duplicate, not this array. The
  // reference points into the parsed tree and is valid only as long as v lives.
  const Value& a = v->members()[0].second;
  ASSERT_TRUE(a.is_array());
  ASSERT_EQ(a.items().size(), 5u);
  EXPECT_EQ(a.items()[0].as_number().u64, 1u);
  EXPECT_EQ(a.items()[1].as_string(), "x\xC3\xA9");
  EXPECT_TRUE(a.items()[2].is_null());
  EXPECT_TRUE(a.items()[3].as_bool());
  EXPECT_EQ(a.items()[4].find("b")->kind(), json::Kind::boolean);
  EXPECT_EQ(v->find("k")->as_number().f64, -2.5);
  EXPECT_EQ(v->find("a")->as_string(), "last");  // a later duplicate wins
  EXPECT_EQ(v->find("missing"), nullptr);
  // Accessors of the wrong kind give empty content.
  EXPECT_TRUE(v->items().empty());
  EXPECT_EQ(v->as_string(), "");
  // A lookup on a number returns a null pointer just like a missing key, so the two cases cannot
  // be told apart by the result alone.
  EXPECT_EQ(v->find("k")->find("x"), nullptr);
  EXPECT_EQ(*json::parse_json_value(" [1, {\"b\" : null}] "), *json::parse_json_value("[1,{\"b\":null}]"));
  // Equality keeps integers and floating-point numbers apart, even where the numeric value is the
  // same.
  EXPECT_NE(*json::parse_json_value("[1]"), *json::parse_json_value("[1.0]"));
}

TEST(JsonValue, BigIntegers) {
  struct Case {
    const char* text;
    // Each width is filled independently: a number may fit both, one or neither, and an empty
    // optional means that it does not fit.
    std::optional<std::uint64_t> u64;
    std::optional<std::int64_t> i64;
  };
  // Taken from numeric_limits because the minimum cannot be written as a plain literal:
  // 9223372036854775808 is read before the minus sign and is already too large for the signed
  // type.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // The rows sit on both sides of each limit. 9223372036854775808 is one above the signed maximum
  // and so has only an unsigned value, while its negative is exactly the signed minimum. Negative
  // zero counts as 0 in both widths.
  const Case cases[] = {
      {"18446744073709551615", 18446744073709551615u, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807u, 9223372036854775807},
      {"9223372036854775808", 9223372036854775808u, std::nullopt},
      {"-9223372036854775808", std::nullopt, kMin},
      {"-9223372036854775809", std::nullopt, std::nullopt},
      {"-0", 0u, 0},
  };
  for (const auto& c : cases) {
    auto v = json::parse_json_value(c.text);
    ASSERT_TRUE(v) << c.text;
    // Being an integer follows from the spelling, not the size, so the flag stays set even when
    // neither width can hold the value.
    EXPECT_TRUE(v->as_number().integer);
    // The source spelling is kept, so "-0" keeps its sign here although its value is 0. Reasons
    // can then quote numbers that fit no type.
    EXPECT_EQ(v->as_number().text, c.text);
    EXPECT_EQ(v->as_number().u64, c.u64) << c.text;
    EXPECT_EQ(v->as_number().i64, c.i64) << c.text;
  }
  // Four hundred nines are about 1e400, beyond both u64 and double. As an integer the text still
  // parses, and the refusal moves to the extraction, which quotes all the digits.
  auto huge = json::parse_json_value(std::string(400, '9'));
  ASSERT_TRUE(huge);
  EXPECT_EQ(json::to_u64(*huge).error(),
            "invalid value: integer `" + std::string(400, '9') + "`, expected u64");
  EXPECT_EQ(json::to_f64(*huge).error(),
            "invalid value: integer `" + std::string(400, '9') + "`, expected f64");
  // Counterpart to the refusal above: 1e308 is still below the largest double, about 1.8e308.
  EXPECT_EQ(json::to_f64(*json::parse_json_value("1e308")).value(), 1e308);
}

template <class T>
std::string shown(const json::Extracted<T>& r) {
  if (!r) return r.error();
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // Items are joined without quotes, so an empty one shows as two adjacent commas: ["a","","b"]
    // becomes [a,,b].
    return fmt::format("[{}]", fmt::join(*r, ","));
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    // std::to_string promotes the byte to int, so 255 comes out as digits and not as a character.
    return std::to_string(*r);
  } else {
    return fmt::format("{}", *r);
  }
}

using Extract = std::string (*)(const Value&);
// Each of these binds one target type. The lambdas must stay free of captures, since only then do
// they convert to the plain function pointer the table stores.
const Extract kU64 = [](const Value& v) { return shown(json::to_u64(v)); };
const Extract kU32 = [](const Value& v) { return shown(json::to_u32(v)); };
const Extract kU8 = [](const Value& v) { return shown(json::to_u8(v)); };
const Extract kI64 = [](const Value& v) { return shown(json::to_i64(v)); };
const Extract kF64 = [](const Value& v) { return shown(json::to_f64(v)); };
const Extract kBool = [](const Value& v) { return shown(json::to_bool(v)); };
const Extract kText = [](const Value& v) { return shown(json::to_string(v)); };
const Extract kList = [](const Value& v) { return shown(json::to_string_list(v)); };
// Goes through the extract template and has three outcomes: a reason, a number, or "none" for
// null. The outer result says whether extraction worked, the inner optional whether there was a
// value.
const Extract kOptU64 = [](const Value& v) {
  auto r = json::extract<std::optional<std::uint64_t>>(v);
  if (!r) return r.error();
  return *r ? std::to_string(**r) : std::string("none");
};

TEST(JsonExtraction, ReasonTexts) {
  struct Case {
    const char* text;
    Extract extract;
    std::string want;
  };
  // "invalid type" means the wrong kind of value, "invalid value" an integer outside the target's
  // range. Whole floating-point numbers are still the wrong kind for integer targets, so 1.0 is
  // refused as u64. Such numbers are quoted in a normalised form, 1e3 as 1000.0, and strings are
  // quoted with their escapes restored. In a list, the reason describes the offending item and not
  // the sequence around it.
  const Case cases[] = {
      {"5", kU64, "5"},
      {"-0", kU64, "0"},
      {"18446744073709551615", kU64, "18446744073709551615"},
      {"-1", kU64, "invalid value: integer `-1`, expected u64"},
      {"18446744073709551616", kU64, "invalid value: integer `18446744073709551616`, expected u64"},
      {"1.0", kU64, "invalid type: floating point `1.0`, expected u64"},
      {"1e3", kU64, "invalid type: floating point `1000.0`, expected u64"},
      {"1e20", kU64, "invalid type: floating point `1e20`, expected u64"},
      {"2.5e-7", kU64, "invalid type: floating point `2.5e-7`, expected u64"},
      {"null", kU64, "invalid type: null, expected u64"},
      {"true", kU64, "invalid type: boolean `true`, expected u64"},
      {R"("5")", kU64, R"(invalid type: string "5", expected u64)"},
      {R"("a\nb\u0001\"")", kU64, R"(invalid type: string "a\nb\u0001\"", expected u64)"},
      {"[]", kU64, "invalid type: sequence, expected u64"},
      {"{}", kU64, "invalid type: map, expected u64"},
      {"4294967295", kU32, "4294967295"},
      {"4294967296", kU32, "invalid value: integer `4294967296`, expected u32"},
      {"-3", kU32, "invalid value: integer `-3`, expected u32"},
      {"255", kU8, "255"},
      {"256", kU8, "invalid value: integer `256`, expected u8"},
      {"0.5", kU8, "invalid type: floating point `0.5`, expected u8"},
      {"-9223372036854775808", kI64, "-9223372036854775808"},
      {"9223372036854775808", kI64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"1.5", kI64, "invalid type: floating point `1.5`, expected i64"},
      {R"("1")", kI64, R"(invalid type: string "1", expected i64)"},
      {"7", kF64, "7"},
      {"-2.5", kF64, "-2.5"},
      {"false", kF64, "invalid type: boolean `false`, expected f64"},
      {"true", kBool, "true"},
      {"1", kBool, "invalid type: integer `1`, expected a boolean"},
      {"null", kBool, "invalid type: null, expected a boolean"},
      {R"("x\u00e9")", kText, "x\xC3\xA9"},
      {"null", kText, "invalid type: null, expected a string"},
      {"12", kText, "invalid type: integer `12`, expected a string"},
      {"{}", kText, "invalid type: map, expected a string"},
      {R"(["a","","b"])", kList, "[a,,b]"},
      {"[]", kList, "[]"},
      {R"(["a",1])", kList, "invalid type: integer `1`, expected a string"},
      {R"(["a",["b"]])", kList, "invalid type: sequence, expected a string"},
      {R"("a")", kList, R"(invalid type: string "a", expected a sequence)"},
      {"null", kList, "invalid type: null, expected a sequence"},
      {"null", kOptU64, "none"},
      {"9", kOptU64, "9"},
      {"-9", kOptU64, "invalid value: integer `-9`, expected u64"},
  };
  for (const auto& c : cases) {
    auto v = json::parse_json_value(c.text);
    // Every text here is valid JSON, so a parse failure stops the test instead of passing for an
    // extraction result.
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(c.extract(*v), c.want) << c.text;
  }
}

TEST(JsonReader, SkipsAnyDepthWithoutRecursing) {
  // Skipping walks with a stack of its own: a depth that reading refuses is fine, and so
  // is one that a recursive walk could not survive.
  for (std::size_t depth : {129u, 100'000u}) {
    // The 5 after the nested value is the probe: it can be read next only if the skip consumed
    // exactly one value. Depth 129 is the first that parsing refuses.
    std::string text = nested(depth, R"({"a":[1,"x",{}],"b":null})") + " 5";
    json::Reader in(text);
    ASSERT_TRUE(in.skip_value()) << in.error();
    Value five;
    ASSERT_TRUE(in.value(five, 0));
    EXPECT_EQ(five.as_number().u64, 5u);
    EXPECT_TRUE(in.finish());
  }
  // Skipped values must still be well-formed, strings and numbers included.
  const std::pair<std::string, std::string> bad[] = {
      {nested(300, "1,"), "trailing comma in an array at line 1 column 303"},
      {std::string(300, '['), "unexpected end of input in an array at line 1 column 300"},
      {R"([{"a" 1}])", "expected `:` after an object key at line 1 column 7"},
      {R"([{"a":1,}])", "trailing comma in an object at line 1 column 9"},
      {R"(["\ud800"])", "lone high surrogate in a \\u escape at line 1 column 8"},
      {"[\"\xFF\"]", "invalid UTF-8 in a string at line 1 column 3"},
      {"[01]", "invalid number: leading zero at line 1 column 3"},
      {"[nul]", "invalid literal, expected `null` at line 1 column 5"},
      {"[1]]", ""},  // the skip ends at the first complete value
  };
  for (const auto& [text, want] : bad) {
    json::Reader in(text);
    // The reader keeps its reason after a failed skip, so error() is asked only once skip_value()
    // has returned false. An empty string stands for success, as in the last row.
    EXPECT_EQ(in.skip_value() ? std::string() : in.error(), want) << text;
  }
  // A skipped number is only checked for form; reading it would refuse it.
  json::Reader in("1e400");
  // Parsing the same text fails with "number out of range", because there the value has to be
  // converted to a double.
  EXPECT_TRUE(in.skip_value());
}

}  // namespace
}  // namespace qb::core::json_value_test
