// The strict JSON reader underneath `parse_json_value` and the record readers: a cursor
// over one complete text in memory that reads values into trees, skips values without
// building anything, and walks arrays and objects one member at a time, so a record reader
// can refuse a wrong field where it stands and ignore an unknown key's value of any depth.
// Values that are read nest at most `kMaxDepth` deep; skipped values are walked without
// recursion and may nest deeper. One reader per text, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "core/src/json/value.h"

namespace qb::core::json {

// A place in the text: 1-based line, and the bytes of that line read so far (0 before its
// first byte). Reasons name the place where reading stopped.
struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// Appends " at line L column C" to a reason.
std::string at(std::string_view reason, Position where);

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Skips whitespace and gives the first byte of the next token, or '\0' at the end.
  char peek_token();
  // The place after the bytes read so far.
  Position here() const { return {line_, pos_ - line_start_}; }
  // The place of the next unread byte, as if it had been read: where a reason about that
  // byte points.
  Position at_next() const { return {line_, pos_ - line_start_ + (pos_ < text_.size() ? 1 : 0)}; }

  // Every operation below gives false on a refusal, and the reason, with its place, is
  // then in error(). After a refusal the reader is not to be used further.

  // One value into a tree. `depth` counts the arrays and objects around it.
  bool value(Value& out, std::size_t depth);
  // One well-formed value of any kind and depth, kept nowhere.
  bool skip_value();

  // Reads the '[' or '{' of the next token (peek_token() must have given it) that opens a
  // container with `depth` containers around it.
  bool open(char bracket, std::size_t depth);
  enum class Step : std::uint8_t { item, end, refused };
  // After open() (`first`) or after an item: reads the separator or the closing bracket,
  // and says whether an item follows. Trailing commas are refused.
  Step next(char close, bool first);
  // The key of an object member (cursor before it); the colon is read by colon().
  bool key(std::string& out);
  bool colon();
  // Only whitespace may be left; anything else is "trailing characters".
  bool finish();

  // Refuses with `reason` at `where`; always gives false.
  bool refuse(std::string_view reason, Position where);
  // Refuses the next value as the wrong type: "invalid type: <what it is>, expected
  // <expected>". A scalar is read to be described; an array or object is not entered.
  bool refuse_type(std::string_view expected, std::size_t depth);

  const std::string& error() const { return error_; }
  Error take_error() { return Error(std::move(error_)); }

 private:
  bool eof() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_ws();
  bool refuse_here(std::string_view reason) { return refuse(reason, at_next()); }

  bool scalar(Value* out);  // out == nullptr: validate only
  bool literal(std::string_view word);
  bool string(std::string& out);
  bool escape(std::string& out);
  bool hex4(std::uint32_t& out);
  bool number(Value* out);
  bool array(Value& out, std::size_t depth);
  bool object(Value& out, std::size_t depth);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::string error_;
  std::string scratch_;  // the text of skipped strings
};

}  // namespace qb::core::json
