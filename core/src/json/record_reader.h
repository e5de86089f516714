// Strict reading of the small flat JSON records the application stores or fetches, from a
// table of fields per record: a record is an object (keys in any order, unknown keys
// skipped but checked for form, a known key twice refused, a required key absent refused)
// or the array of its values in key order, required values first, optional trailing values
// left out. A list is an array of such items. Every refusal is one reason with the place
// where reading stopped, and nothing is given back but the reason. Plain functions; safe
// from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.h"
#include "core/src/json/reader.h"
#include "core/src/json/value.h"

namespace qb::core::json {

// One field of record R: its key, whether it must be given, and how its value is read into
// the record. A read that refuses the value leaves the reason in the reader.
template <class R>
struct Field {
  std::string_view key;
  bool required = false;
  bool (*read)(Reader& in, R& record, std::size_t depth) = nullptr;
};

// A record's name in reasons ("struct <name>") and its fields in key order, the required
// ones first: the positional form gives the values in this order.
template <class R>
struct RecordRules {
  std::string_view name;
  std::span<const Field<R>> fields;
};

// Reads the next value (with `depth` containers around it) as T, by extract<T>, into `out`.
template <class T>
bool read_as(Reader& in, T& out, std::size_t depth) {
  Value v;
  if (!in.value(v, depth)) return false;
  auto x = extract<T>(v);
  if (!x) return in.refuse(x.error(), in.here());
  out = std::move(*x);
  return true;
}

namespace detail {

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};
template <auto M>
using RecordOf = typename MemberOf<decltype(M)>::Record;

template <auto M>
bool read_member(Reader& in, RecordOf<M>& record, std::size_t depth) {
  return read_as(in, record.*M, depth);
}

// The shared reasons, so every record words them alike.
bool refuse_duplicate(Reader& in, std::string_view key, Position where);
bool refuse_missing(Reader& in, std::string_view key);
bool refuse_length(Reader& in, std::size_t found, std::string_view name, std::size_t fields);
bool refuse_not_record(Reader& in, std::string_view name, std::size_t depth);

template <class R>
bool read_object_form(Reader& in, const RecordRules<R>& rules, R& out, std::size_t depth) {
  if (!in.open('{', depth)) return false;
  std::vector<bool> seen(rules.fields.size(), false);
  std::string key;
  for (bool first = true;; first = false) {
    const Reader::Step step = in.next('}', first);
    if (step == Reader::Step::refused) return false;
    if (step == Reader::Step::end) break;
    if (!in.key(key)) return false;
    const Position key_end = in.here();
    std::size_t i = 0;
    while (i < rules.fields.size() && rules.fields[i].key != key) ++i;
    if (i == rules.fields.size()) {
      if (!in.colon() || !in.skip_value()) return false;
      continue;
    }
    if (seen[i]) return refuse_duplicate(in, key, key_end);
    seen[i] = true;
    if (!in.colon() || !rules.fields[i].read(in, out, depth + 1)) return false;
  }
  for (std::size_t i = 0; i < rules.fields.size(); ++i) {
    if (rules.fields[i].required && !seen[i]) return refuse_missing(in, rules.fields[i].key);
  }
  return true;
}

template <class R>
bool read_positional_form(Reader& in, const RecordRules<R>& rules, R& out, std::size_t depth) {
  if (!in.open('[', depth)) return false;
  std::size_t required = 0;
  for (std::size_t i = 0; i < rules.fields.size(); ++i) {
    if (rules.fields[i].required) required = i + 1;
  }
  std::size_t count = 0;
  for (bool first = true;; first = false) {
    const Reader::Step step = in.next(']', first);
    if (step == Reader::Step::refused) return false;
    if (step == Reader::Step::end) break;
    // Values beyond the last field are still walked, so the reason can say how many came.
    const bool read =
        count < rules.fields.size() ? rules.fields[count].read(in, out, depth + 1) : in.skip_value();
    if (!read) return false;
    ++count;
  }
  if (count < required || count > rules.fields.size()) {
    return refuse_length(in, count, rules.name, rules.fields.size());
  }
  return true;
}

}  // namespace detail

// Field helpers for a member M of the record, read by extract<> of the member's type. An
// optional field that is absent keeps the member's default; a std::optional member also
// takes null as no value, any other member refuses null.
template <auto M>
constexpr Field<detail::RecordOf<M>> required_field(std::string_view key) {
  return {key, true, &detail::read_member<M>};
}
template <auto M>
constexpr Field<detail::RecordOf<M>> optional_field(std::string_view key) {
  return {key, false, &detail::read_member<M>};
}

// Reads one record (with `depth` containers around it) into `out`, which should hold the
// defaults of the optional fields.
template <class R>
bool read_record(Reader& in, const RecordRules<R>& rules, R& out, std::size_t depth) {
  switch (in.peek_token()) {
    case '{':
      return detail::read_object_form(in, rules, out, depth);
    case '[':
      return detail::read_positional_form(in, rules, out, depth);
    default:
      return detail::refuse_not_record(in, rules.name, depth);
  }
}

// Reads an array (with `depth` containers around it) whose items `read_item(in, item,
// depth)` reads one by one, appending them to `out`.
template <class T, class ReadItem>
bool read_list(Reader& in, std::vector<T>& out, std::size_t depth, ReadItem read_item) {
  if (in.peek_token() != '[') return in.refuse_type("a sequence", depth);
  if (!in.open('[', depth)) return false;
  for (bool first = true;; first = false) {
    const Reader::Step step = in.next(']', first);
    if (step == Reader::Step::refused) return false;
    if (step == Reader::Step::end) return true;
    T item{};
    if (!read_item(in, item, depth + 1)) return false;
    out.push_back(std::move(item));
  }
}

// A whole document that is one record.
template <class R>
Result<R> read_record_document(std::string_view text, const RecordRules<R>& rules) {
  Reader in(text);
  R out{};
  if (!read_record(in, rules, out, 0) || !in.finish()) return std::unexpected(in.take_error());
  return out;
}

// A whole document that is one list.
template <class T, class ReadItem>
Result<std::vector<T>> read_list_document(std::string_view text, ReadItem read_item) {
  Reader in(text);
  std::vector<T> out;
  if (!read_list(in, out, 0, read_item) || !in.finish()) return std::unexpected(in.take_error());
  return out;
}

}  // namespace qb::core::json
