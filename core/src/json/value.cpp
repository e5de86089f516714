/*
 * Holds the value tree's constructors and accessors, the entry point that parses a whole text into
 * a tree, and the conversions from a tree node to a C++ type. A conversion checks the node's kind
 * first and its range second, and on a mismatch builds its reason from `describe`, so every
 * conversion words what it found the same way. Accessors never fail: asked for the wrong kind,
 * they answer with an empty value.
 */
#include "core/src/json/value.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/src/json/reader.h"

namespace qb::core::json {

namespace {

// The accessors return references, so a kind mismatch needs an object that outlives the call;
// these are shared by all values and must stay const.
const Number kNoNumber{};
const std::string kNoString;
const Value::Array kNoItems;
const Value::Members kNoMembers;

// JSON-style quoting for reasons: the text stays readable and unambiguous in a log line.
std::string json_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged; as a signed char they
    // would be negative and be escaped as control characters.
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

// The shortest text that reads back as `d`, always recognisable as a float, with a bare
// exponent: "1.0", "1e20", "2.5e-7".
std::string float_text(double d) {
  std::string s = fmt::format("{}", d);
  if (const auto e = s.find('e'); e != std::string::npos) {
    // fmt signs and pads exponents: "1e+20" loses its plus, "2.5e-07" becomes "2.5e-7". The loop
    // below stops at the last digit, so an exponent is never emptied.
    std::size_t digits = e + 1;
    if (s[digits] == '+') {
      s.erase(digits, 1);
    } else if (s[digits] == '-') {
      ++digits;
    }
    while (digits + 1 < s.size() && s[digits] == '0') s.erase(digits, 1);
  } else if (std::isfinite(d) && s.find('.') == std::string::npos) {
    // A whole double prints as "3", which would read as an integer; infinity is kept out of this
    // branch and stays "inf".
    s += ".0";
  }
  return s;
}

// The bare `std::unexpected` converts to `Extracted<T>` for any T, so one helper serves all the
// conversions.
std::unexpected<std::string> wrong_type(const Value& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

std::unexpected<std::string> wrong_value(const Value& v, std::string_view expected) {
  return std::unexpected(fmt::format("invalid value: {}, expected {}", describe(v), expected));
}

// For u8, 1.5 or a string is a wrong type, while 300 or -1 is a wrong value. An integer token with
// no `u64` is negative or above 2^64-1; past both tests the cast loses nothing.
template <class T>
Extracted<T> unsigned_of(const Value& v, std::string_view expected) {
  const Number& n = v.as_number();
  if (!v.is_number() || !n.integer) return wrong_type(v, expected);
  if (!n.u64 || *n.u64 > std::numeric_limits<T>::max()) return wrong_value(v, expected);
  return static_cast<T>(*n.u64);
}

}  // namespace

Value Value::boolean(bool b) {
  Value v;
  // The alternative stored decides `kind()`, which casts the variant's index, so the variant and
  // `Kind` must list their cases in the same order.
  v.data_ = b;
  return v;
}

Value Value::number(Number n) {
  Value v;
  v.data_ = std::move(n);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.data_ = std::move(s);
  return v;
}

Value Value::array(Array items) {
  Value v;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(Members members) {
  Value v;
  v.data_ = std::move(members);
  return v;
}

bool Value::as_bool() const {
  const bool* b = std::get_if<bool>(&data_);
  return b != nullptr && *b;
}

const Number& Value::as_number() const {
  const Number* n = std::get_if<Number>(&data_);
  return n != nullptr ? *n : kNoNumber;
}

const std::string& Value::as_string() const {
  const std::string* s = std::get_if<std::string>(&data_);
  return s != nullptr ? *s : kNoString;
}

const Value::Array& Value::items() const {
  const Array* a = std::get_if<Array>(&data_);
  return a != nullptr ? *a : kNoItems;
}

const Value::Members& Value::members() const {
  const Members* m = std::get_if<Members>(&data_);
  return m != nullptr ? *m : kNoMembers;
}

const Value* Value::find(std::string_view key) const {
  const Members& m = members();
  // Walks backwards so a later duplicate wins: {"a":1,"a":2} finds 2. The pointer refers into this
  // value and lasts no longer than its members do.
  for (auto it = m.rbegin(); it != m.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Result<Value> parse_json_value(std::string_view text) {
  Reader in(text);
  Value v;
  // The order matters: `finish()` runs only after `value()` succeeded, because a reader that has
  // refused must not be used again.
  if (!in.value(v, 0) || !in.finish()) return std::unexpected(in.take_error());
  return v;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return fmt::format("boolean `{}`", v.as_bool());
    case Kind::number: {
      const Number& n = v.as_number();
      if (n.integer) return fmt::format("integer `{}`", n.text);
      return fmt::format("floating point `{}`", float_text(n.f64));
    }
    case Kind::string:
      return "string " + json_quoted(v.as_string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  return "map";
}

Extracted<std::uint64_t> to_u64(const Value& v) { return unsigned_of<std::uint64_t>(v, "u64"); }
Extracted<std::uint32_t> to_u32(const Value& v) { return unsigned_of<std::uint32_t>(v, "u32"); }
Extracted<std::uint8_t> to_u8(const Value& v) { return unsigned_of<std::uint8_t>(v, "u8"); }

Extracted<std::int64_t> to_i64(const Value& v) {
  const Number& n = v.as_number();
  if (!v.is_number() || !n.integer) return wrong_type(v, "i64");
  // 9223372036854775808 (2^63) ends here: it has a `u64` but no `i64`.
  if (!n.i64) return wrong_value(v, "i64");
  return *n.i64;
}

Extracted<double> to_f64(const Value& v) {
  if (!v.is_number()) return wrong_type(v, "f64");
  // Only an integer token too long for any double gets here unrepresentable.
  if (!std::isfinite(v.as_number().f64)) return wrong_value(v, "f64");
  // Large integers may be rounded: 9007199254740993 gives 9007199254740992.
  return v.as_number().f64;
}

Extracted<bool> to_bool(const Value& v) {
  if (!v.is_bool()) return wrong_type(v, "a boolean");
  return v.as_bool();
}

Extracted<std::string> to_string(const Value& v) {
  if (!v.is_string()) return wrong_type(v, "a string");
  return v.as_string();
}

Extracted<std::vector<std::string>> to_string_list(const Value& v) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    auto s = to_string(item);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace qb::core::json
