// A streaming writer of compact JSON (RFC 8259) that appends straight into a caller's string,
// with no intermediate tree: every UI command result and event payload is written with it.
// The writer places the commas itself; the caller only says where objects, arrays, keys and
// values begin. Text that is not valid UTF-8 is repaired (U+FFFD per invalid sequence) rather
// than refused, so writing never fails. A writer and its string belong to one thread at a time.
//
// Records become JSON through a free function `void write_json(JsonWriter&, const T&)` in the
// record's namespace, found by argument-dependent lookup; the generic overloads below give
// vectors, text-keyed maps, optionals and variants of such values, and `to_json` turns any of
// them into a finished JsonText.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/encoding.h"

namespace qb {

// One already written JSON value (compact text), passed on unchanged by whoever writes it.
struct JsonText {
  std::string text;

  friend bool operator==(const JsonText&, const JsonText&) = default;
};

class JsonWriter {
 public:
  // Appends to `out`, which must outlive the writer; what it already holds is kept.
  explicit JsonWriter(std::string& out) : out_(out) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member of the open object; the next call writes its value.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view text);
  JsonWriter& u64(std::uint64_t value);
  JsonWriter& i64(std::int64_t value);
  // The shortest digits that read back to the same double. Plain decimal notation from 1e-5
  // up to below 1e16, a whole value keeping ".0" ("2.0"); beyond that range an exponent
  // without "+" or leading zeros ("1e16", "1.5e-7"). NaN and the infinities, which JSON
  // cannot express, become null.
  JsonWriter& f64(double value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // `json` must be one complete, valid JSON value; it is copied as it is. Empty text, which
  // is no value at all, is written as null.
  JsonWriter& raw(std::string_view json);
  // The bytes as a JSON string in standard base64 (RFC 4648 alphabet, '=' padding).
  JsonWriter& base64(ByteSpan data);

  // Any value that has a write_json overload (records, containers, scalars).
  template <class T>
  JsonWriter& value(const T& v);
  // key(name) followed by value(v): one object member.
  template <class T>
  JsonWriter& field(std::string_view name, const T& v) {
    key(name);
    return value(v);
  }

  std::string& output() { return out_; }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }
  // `text` as a JSON string, with a comma before it and a colon after it when asked.
  void write_escaped(std::string_view text, bool comma, bool colon);

  std::string& out_;
  // True after a complete value or member, when the next one needs a comma in front.
  bool need_comma_ = false;
};

// Scalars. The integral and bool overloads are constrained templates so that an int, a
// uint8_t or a string literal never picks a surprising conversion.
inline void write_json(JsonWriter& w, std::string_view text) { w.string(text); }
inline void write_json(JsonWriter& w, const JsonText& json) { w.raw(json.text); }
inline void write_json(JsonWriter& w, std::nullptr_t) { w.null(); }
inline void write_json(JsonWriter& w, std::nullopt_t) { w.null(); }
template <class T>
requires std::same_as<T, bool>
void write_json(JsonWriter& w, T value) { w.boolean(value); }
template <std::integral T>
requires(!std::same_as<T, bool>) void write_json(JsonWriter& w, T value) {
  if constexpr (std::is_signed_v<T>)
    w.i64(static_cast<std::int64_t>(value));
  else
    w.u64(static_cast<std::uint64_t>(value));
}
template <std::floating_point T>
void write_json(JsonWriter& w, T value) {
  w.f64(static_cast<double>(value));
}

// Containers: a vector is an array in its order, a text-keyed map an object (an unordered
// map in its iteration order), an optional its value or null, a variant whichever
// alternative it holds. All are declared before any is defined, so that they nest in any
// combination (a vector of maps of optionals) without depending on declaration order.
template <class T, class A>
void write_json(JsonWriter& w, const std::vector<T, A>& items);
template <class T, class C, class A>
void write_json(JsonWriter& w, const std::map<std::string, T, C, A>& entries);
template <class T, class H, class E, class A>
void write_json(JsonWriter& w, const std::unordered_map<std::string, T, H, E, A>& entries);
template <class T>
void write_json(JsonWriter& w, const std::optional<T>& maybe);
template <class... Ts>
void write_json(JsonWriter& w, const std::variant<Ts...>& v);

template <class T, class A>
void write_json(JsonWriter& w, const std::vector<T, A>& items) {
  w.begin_array();
  for (const auto& item : items) write_json(w, item);
  w.end_array();
}
template <class T, class C, class A>
void write_json(JsonWriter& w, const std::map<std::string, T, C, A>& entries) {
  w.begin_object();
  for (const auto& [name, item] : entries) {
    w.key(name);
    write_json(w, item);
  }
  w.end_object();
}
template <class T, class H, class E, class A>
void write_json(JsonWriter& w, const std::unordered_map<std::string, T, H, E, A>& entries) {
  w.begin_object();
  for (const auto& [name, item] : entries) {
    w.key(name);
    write_json(w, item);
  }
  w.end_object();
}
template <class T>
void write_json(JsonWriter& w, const std::optional<T>& maybe) {
  if (maybe)
    write_json(w, *maybe);
  else
    w.null();
}
template <class... Ts>
void write_json(JsonWriter& w, const std::variant<Ts...>& v) {
  std::visit([&w](const auto& alt) { write_json(w, alt); }, v);
}

template <class T>
JsonWriter& JsonWriter::value(const T& v) {
  write_json(*this, v);
  return *this;
}

// The compact JSON text of any writable value: a record, a vector or map of records, a text,
// a number, a bool, or std::nullopt for "no value" (null).
template <class T>
JsonText to_json(const T& v) {
  JsonText out;
  JsonWriter w(out.text);
  write_json(w, v);
  return out;
}

}  // namespace qb
