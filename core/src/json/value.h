// The generic JSON value of the application's one strict JSON reader: RFC 8259 text in
// UTF-8 read into a `Value` tree, and the typed extractions that record readers and the
// command dispatcher share, so that a wrong argument and a wrong stored field are refused
// in the same words. Strict where common readers are lenient: no byte-order mark, no
// trailing text, no lone surrogates or invalid UTF-8, the exact number grammar, and at most
// 128 nested arrays and objects, so hostile input can never exhaust the stack. Plain
// functions and value types with no shared state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/result.h"

namespace qb::core::json {

// Arrays and objects that are read may be nested this deep; one more is refused.
inline constexpr std::size_t kMaxDepth = 128;

enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// A number keeps its token as written: integers beyond every machine width are still
// integers (a reason quotes them as written rather than as a rounded double).
struct Number {
  std::string text;
  bool integer = false;              // no fraction and no exponent
  std::optional<std::uint64_t> u64;  // integer tokens from 0 to 2^64-1 ("-0" included)
  std::optional<std::int64_t> i64;   // integer tokens within the signed 64-bit range
  double f64 = 0;                    // nearest double; infinite only for a huge integer token

  friend bool operator==(const Number&, const Number&) = default;
};

class Value {
 public:
  using Array = std::vector<Value>;
  // Members in document order; a key may appear more than once.
  using Members = std::vector<std::pair<std::string, Value>>;

  Value() = default;  // null
  static Value boolean(bool b);
  static Value number(Number n);
  static Value string(std::string s);
  static Value array(Array items);
  static Value object(Members members);

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Each accessor gives its kind's content, or an empty one (false, "", no items) when the
  // value is of another kind, so a caller that checked nothing still cannot misbehave.
  bool as_bool() const;
  const Number& as_number() const;
  const std::string& as_string() const;
  const Array& items() const;
  const Members& members() const;

  // The last member named `key` (a later duplicate wins), or null when there is none or
  // this is not an object.
  const Value* find(std::string_view key) const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Members> data_;
};

// Reads a whole document: one value with only whitespace around it. Every refusal is one
// reason followed by " at line L column C", the place where reading stopped.
Result<Value> parse_json_value(std::string_view text);

// ---- typed extraction ----
// Each gives the value, or the bare reason (no position) in the form
// "invalid type: <what it is>, expected <what was wanted>" or, for a number of the right
// form but out of range, "invalid value: <what it is>, expected <what was wanted>".
template <class T>
using Extracted = std::expected<T, std::string>;

// "null", "boolean `true`", "integer `5`", "floating point `1.5`", "string \"abc\"",
// "sequence" or "map".
std::string describe(const Value& v);

// Integers only: a fraction or an exponent (1.0, 1e3) is the wrong type even when whole.
Extracted<std::uint64_t> to_u64(const Value& v);
Extracted<std::uint32_t> to_u32(const Value& v);
Extracted<std::uint8_t> to_u8(const Value& v);
Extracted<std::int64_t> to_i64(const Value& v);
// Any number, integer or not, that a double can hold (to the nearest double).
Extracted<double> to_f64(const Value& v);
Extracted<bool> to_bool(const Value& v);
Extracted<std::string> to_string(const Value& v);
// An array of strings; the first element of another kind gives that element's reason.
Extracted<std::vector<std::string>> to_string_list(const Value& v);

namespace detail {
template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
}  // namespace detail

// The extraction for a C++ type: the integer widths above, double, bool, std::string,
// std::vector<std::string>, and std::optional of any of them, for which null is no value.
template <class T>
Extracted<T> extract(const Value& v) {
  if constexpr (detail::kIsOptional<T>) {
    if (v.is_null()) return T{};
    auto inner = extract<typename T::value_type>(v);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T(std::move(*inner));
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return to_u64(v);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return to_u32(v);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return to_u8(v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return to_i64(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return to_f64(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return to_bool(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return to_string(v);
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>>, "no JSON extraction for this type");
    return to_string_list(v);
  }
}

}  // namespace qb::core::json
