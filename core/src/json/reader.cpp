/*
 * Reads JSON text strictly in one forward pass, either building values or only checking and
 * skipping them. All methods share one cursor and one error text: each moves the cursor past what
 * it accepts and returns false after recording the first fault, upon which its callers return at
 * once. Building recurses through value, array and object with a depth limit, while skip_value
 * walks the same grammar with a stack of its own; both leave commas and closing brackets to next.
 * One call reads one value, so finish is needed to refuse text after it.
 */
#include "core/src/json/reader.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace qb::core::json {

namespace {

// Just the four characters JSON allows; std::isspace would also let form feeds and vertical tabs
// through.
bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_json_digit(char c) { return c >= '0' && c <= '9'; }

int json_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point up to U+10FFFF that is not a surrogate, which escape ensures. U+20AC, for
// example, takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the well-formed UTF-8 sequence that starts `s` (at least one byte, whose
// lead is not ASCII), or 0. Overlong forms, encoded surrogates and code points beyond
// U+10FFFF are not well-formed.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, and 0x80 to 0xBF are continuation
  // bytes, so neither group counts as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    // Only the second byte needs a narrower range: after E0 a lower one would be overlong, after
    // ED a higher one would encode a surrogate. The four-byte leads F0 and F4 are likewise limited
    // against overlong forms and values above U+10FFFF.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the later bytes are read, as a sequence may be cut off by the end of the
  // text.
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

// Whether a well-formed number token is at least 1 in magnitude: tells an overflow from an
// underflow when no double can hold the token.
bool magnitude_at_least_one(std::string_view token) {
  std::size_t i = token.starts_with('-') ? 1 : 0;
  // first_int is the zero-based place of the first non-zero integer digit, first_fraction the
  // one-based place after the point. "123.4" gives 3 - 0 - 1 = 2. "0.00012e5" gives -4, and its
  // exponent raises that to 1, so it is at least 1.
  std::int64_t int_digits = 0, first_int = -1, first_fraction = -1, fraction_digits = 0;
  for (; i < token.size() && is_json_digit(token[i]); ++i, ++int_digits) {
    if (first_int < 0 && token[i] != '0') first_int = int_digits;
  }
  if (i < token.size() && token[i] == '.') {
    for (++i; i < token.size() && is_json_digit(token[i]); ++i) {
      ++fraction_digits;
      if (first_int < 0 && first_fraction < 0 && token[i] != '0') first_fraction = fraction_digits;
    }
  }
  // The power of ten of the first non-zero digit.
  std::int64_t exponent = 0;
  if (first_int >= 0) {
    exponent = int_digits - first_int - 1;
  } else if (first_fraction >= 0) {
    exponent = -first_fraction;
  } else {
    return false;  // zero
  }
  if (i < token.size()) {  // the exponent part: 'e' or 'E', a sign, digits
    ++i;
    bool negative = false;
    if (token[i] == '+' || token[i] == '-') negative = token[i++] == '-';
    std::int64_t e = 0;
    for (; i < token.size(); ++i) {
      // Once past the limit further digits are ignored, so `e` stays below ten thousand million
      // and cannot overflow however long the exponent is.
      if (e < 1'000'000'000) e = e * 10 + (token[i] - '0');  // saturates far beyond any double
    }
    exponent += negative ? -e : e;
  }
  return exponent >= 0;
}

// Fills in the machine forms of a well-formed number token; false when it has a fraction or
// an exponent and no double can hold it.
bool convert_number(Number& n) {
  const char* first = n.text.data();
  const char* last = first + n.text.size();
  const bool negative = n.text.starts_with('-');
  if (n.integer) {
    std::uint64_t u = 0;
    // from_chars takes no minus sign for an unsigned type, so "-0" is the one negative token that
    // gets an unsigned form.
    if (negative) {
      if (n.text == "-0") n.u64 = 0;
    } else if (auto [p, ec] = std::from_chars(first, last, u); ec == std::errc{} && p == last) {
      n.u64 = u;
    }
    std::int64_t i = 0;
    // An integer gets each form it fits: 5 has both, -5 only the signed one, 18446744073709551615
    // only the unsigned one, and a longer one neither.
    if (auto [p, ec] = std::from_chars(first, last, i); ec == std::errc{} && p == last) n.i64 = i;
  }
  double d = 0;
  auto [p, ec] = std::from_chars(first, last, d);
  // from_chars reports overflow and underflow with the same code and leaves `d` unchanged, so the
  // size of the token decides. "-1e-400" becomes -0.0, an integer of 400 digits becomes infinity,
  // and "1e400" is refused.
  if (ec == std::errc::result_out_of_range) {
    const double sign = negative ? -1.0 : 1.0;
    if (!magnitude_at_least_one(n.text)) {
      d = sign * 0.0;
    } else if (n.integer) {
      d = sign * std::numeric_limits<double>::infinity();
    } else {
      // No double holds it, and a fraction or an exponent says the writer meant one.
      return false;
    }
  }
  n.f64 = d;
  return true;
}

}  // namespace

std::string at(std::string_view reason, Position where) {
  return fmt::format("{} at line {} column {}", reason, where.line, where.column);
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_json_ws(text_[pos_])) {
    // Counting lines here is enough, because a raw line break inside a string is refused as a
    // control character.
    if (text_[pos_] == '\n') {
      ++line_;
      line_start_ = pos_ + 1;
    }
    ++pos_;
  }
}

// End of input and a real NUL byte both come back as '\0'. Callers pass either on to scalar, which
// tells them apart with eof.
char Reader::peek_token() {
  skip_ws();
  return eof() ? '\0' : peek();
}

// The result is always false, so a caller can record the error and leave in one return statement.
bool Reader::refuse(std::string_view reason, Position where) {
  error_ = at(reason, where);
  return false;
}

// Never succeeds. A container is named by its bracket without being read, but a scalar is parsed
// so that the message can describe it; if it is malformed, its syntax error is reported instead.
bool Reader::refuse_type(std::string_view expected, std::size_t depth) {
  const char c = peek_token();
  if (c == '[' || c == '{') {
    return refuse_here(fmt::format("invalid type: {}, expected {}", c == '[' ? "sequence" : "map", expected));
  }
  Value v;
  if (!value(v, depth)) return false;
  return refuse(fmt::format("invalid type: {}, expected {}", describe(v), expected), here());
}

bool Reader::finish() {
  skip_ws();
  if (!eof()) return refuse_here("trailing characters");
  return true;
}

// `depth` is the number of containers already open around this value; open checks it against the
// limit.
bool Reader::value(Value& out, std::size_t depth) {
  switch (peek_token()) {
    case '[':
      return array(out, depth);
    case '{':
      return object(out, depth);
    default:
      return scalar(&out);
  }
}

bool Reader::skip_value() {
  // The brackets of the containers being skipped, innermost last: the walk keeps its own
  // stack, so nesting costs a byte each, never a stack frame.
  std::string brackets;
  // True only between an opening bracket and the first item, where next must not ask for a comma.
  bool first = false;
  for (;;) {
    const char c = peek_token();
    if (c == '[' || c == '{') {
      ++pos_;
      brackets.push_back(c);
      first = true;
    } else {
      if (!scalar(nullptr)) return false;
      if (brackets.empty()) return true;
      first = false;
    }
    // Inside the innermost container: close as many as end here, then reach the next item.
    for (;;) {
      // The stack cannot be empty here: a bracket was just pushed, or the checks before this point
      // returned when none was left.
      const bool in_object = brackets.back() == '{';
      const Step step = next(in_object ? '}' : ']', first);
      if (step == Step::refused) return false;
      if (step == Step::item) {
        // Reads the name up to its colon, so the outer loop always starts at a value. The name is
        // checked for form and then forgotten.
        if (in_object && (!key(scratch_) || !colon())) return false;
        break;
      }
      brackets.pop_back();
      if (brackets.empty()) return true;
      // The container just closed is itself an item of the one around it, so a comma or a bracket
      // must follow. In `[[],1]` the inner `]` leads here, next then takes the comma, and the
      // outer loop reads the 1.
      first = false;
    }
  }
}

bool Reader::open(char bracket, std::size_t depth) {
  // Checked before anything is consumed, which bounds the recursion of array and object on deeply
  // nested input.
  if (depth >= kMaxDepth) return refuse_here("recursion limit exceeded");
  if (peek_token() != bracket) return refuse_here(fmt::format("expected `{}`", bracket));
  ++pos_;
  return true;
}

Reader::Step Reader::next(char close, bool first) {
  const std::string_view where = close == ']' ? "an array" : "an object";
  skip_ws();
  if (eof()) {
    refuse(fmt::format("unexpected end of input in {}", where), here());
    return Step::refused;
  }
  if (peek() == close) {
    ++pos_;
    return Step::end;
  }
  // Whatever stands here is taken for the first item, so `[,1]` passes this point and is refused
  // when the value is read.
  if (first) return Step::item;
  if (peek() != ',') {
    refuse_here(fmt::format("expected `,` or `{}` in {}", close, where));
    return Step::refused;
  }
  ++pos_;
  skip_ws();
  // Catches `[1,]`. If the text ends after the comma, the read of the next item reports it.
  if (!eof() && peek() == close) {
    refuse_here(fmt::format("trailing comma in {}", where));
    return Step::refused;
  }
  return Step::item;
}

bool Reader::key(std::string& out) {
  skip_ws();
  if (eof()) return refuse("unexpected end of input in an object", here());
  if (peek() != '"') return refuse_here("expected a string as an object key");
  // string appends to its target, so a buffer used again must be emptied first.
  out.clear();
  return string(out);
}

bool Reader::colon() {
  skip_ws();
  if (eof()) return refuse("unexpected end of input in an object", here());
  if (peek() != ':') return refuse_here("expected `:` after an object key");
  ++pos_;
  return true;
}

bool Reader::array(Value& out, std::size_t depth) {
  if (!open('[', depth)) return false;
  Value::Array items;
  for (bool first = true;; first = false) {
    const Step step = next(']', first);
    if (step == Step::refused) return false;
    if (step == Step::end) break;
    Value item;
    if (!value(item, depth + 1)) return false;
    items.push_back(std::move(item));
  }
  // Assigned only once the closing bracket has been read; a failure on the way leaves `out` as it
  // was.
  out = Value::array(std::move(items));
  return true;
}

bool Reader::object(Value& out, std::size_t depth) {
  if (!open('{', depth)) return false;
  Value::Members members;
  for (bool first = true;; first = false) {
    const Step step = next('}', first);
    if (step == Step::refused) return false;
    if (step == Step::end) break;
    std::string name;
    if (!key(name) || !colon()) return false;
    Value member;
    if (!value(member, depth + 1)) return false;
    // Members are kept in text order, and a repeated name is added again without being refused
    // here.
    members.emplace_back(std::move(name), std::move(member));
  }
  out = Value::object(std::move(members));
  return true;
}

// A null `out` means check only: the text must be just as well formed, but no value is made.
bool Reader::scalar(Value* out) {
  skip_ws();
  if (eof()) return refuse("unexpected end of input, expected a value", here());
  switch (peek()) {
    case '"': {
      if (out == nullptr) {
        // The string still has to be decoded to find its end and its faults, so it goes into the
        // shared buffer.
        scratch_.clear();
        return string(scratch_);
      }
      std::string s;
      if (!string(s)) return false;
      *out = Value::string(std::move(s));
      return true;
    }
    case 't':
      if (!literal("true")) return false;
      if (out != nullptr) *out = Value::boolean(true);
      return true;
    case 'f':
      if (!literal("false")) return false;
      if (out != nullptr) *out = Value::boolean(false);
      return true;
    case 'n':
      if (!literal("null")) return false;
      if (out != nullptr) *out = Value();
      return true;
    default:
      if (peek() == '-' || is_json_digit(peek())) return number(out);
      // The mark is recognised only at the very start, where it earns a clearer message; it is
      // refused, not skipped.
      if (pos_ == 0 && text_.starts_with("\xEF\xBB\xBF")) {
        return refuse_here("expected a value, found a byte-order mark");
      }
      return refuse_here("expected a value");
  }
}

// Does not look past the word: in `truex` the first four letters pass, and the `x` is refused by
// next or finish.
bool Reader::literal(std::string_view word) {
  for (char c : word) {
    if (eof()) return refuse(fmt::format("unexpected end of input in `{}`", word), here());
    if (peek() != c) return refuse_here(fmt::format("invalid literal, expected `{}`", word));
    ++pos_;
  }
  return true;
}

// Four hex digits after "\u".
bool Reader::hex4(std::uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (eof()) return refuse("unexpected end of input in a string", here());
    const int d = json_hex_digit(peek());
    if (d < 0) return refuse_here("invalid hex digit in a \\u escape");
    out = out * 16 + static_cast<std::uint32_t>(d);
    ++pos_;
  }
  return true;
}

// Entered with the cursor just after the backslash. Each escape adds one character to `out`.
bool Reader::escape(std::string& out) {
  if (eof()) return refuse("unexpected end of input in a string", here());
  const char c = peek();
  ++pos_;
  switch (c) {
    case '"':
      out += '"';
      return true;
    case '\\':
      out += '\\';
      return true;
    case '/':
      out += '/';
      return true;
    case 'b':
      out += '\b';
      return true;
    case 'f':
      out += '\f';
      return true;
    case 'n':
      out += '\n';
      return true;
    case 'r':
      out += '\r';
      return true;
    case 't':
      out += '\t';
      return true;
    case 'u':
      break;
    default:
      return refuse("invalid escape in a string", here());
  }
  std::uint32_t cp = 0;
  if (!hex4(cp)) return false;
  // A low surrogate is valid only as the second half of a pair, and that half is read further
  // down, so one met here stands alone.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return refuse("lone low surrogate in a \\u escape", here());
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (text_.substr(pos_, 2) != "\\u") return refuse("lone high surrogate in a \\u escape", here());
    pos_ += 2;
    std::uint32_t low = 0;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      return refuse("high surrogate not followed by a low surrogate in a \\u escape", here());
    }
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return true;
}

// The cursor must be on the opening quote, as it is skipped unseen. Text is appended to `out`, and
// on failure the part decoded so far stays there.
bool Reader::string(std::string& out) {
  ++pos_;  // the opening quote
  for (;;) {
    // Copy the plain run in one go.
    const std::size_t run = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      // Stops at the bytes that need care: the closing quote, an escape, a control character, or
      // the start of a sequence that must be checked as UTF-8.
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.substr(run, pos_ - run));
    if (eof()) return refuse("unexpected end of input in a string", here());
    const auto c = static_cast<unsigned char>(peek());
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      ++pos_;
      if (!escape(out)) return false;
      continue;
    }
    if (c < 0x20) return refuse_here("control character in a string");
    const std::size_t len = utf8_sequence(text_.substr(pos_));
    if (len == 0) return refuse_here("invalid UTF-8 in a string");
    out.append(text_.substr(pos_, len));
    pos_ += len;
  }
}

// Called with the cursor on a minus sign or a digit. It checks the JSON form by hand because
// from_chars is laxer and would accept "01".
bool Reader::number(Value* out) {
  const std::size_t start = pos_;
  const auto digits = [&] {
    while (!eof() && is_json_digit(peek())) ++pos_;
  };
  if (peek() == '-') ++pos_;
  if (eof()) return refuse("unexpected end of input in a number", here());
  if (peek() == '0') {
    ++pos_;
    if (!eof() && is_json_digit(peek())) return refuse_here("invalid number: leading zero");
  } else if (is_json_digit(peek())) {
    digits();
  } else {
    return refuse_here("invalid number: expected a digit");
  }
  // Decided by the spelling, not the value: "1e2" and "1.0" are not integers.
  bool integer = true;
  if (!eof() && peek() == '.') {
    integer = false;
    ++pos_;
    if (eof()) return refuse("unexpected end of input in a number", here());
    if (!is_json_digit(peek())) return refuse_here("invalid number: expected a digit after `.`");
    digits();
  }
  if (!eof() && (peek() == 'e' || peek() == 'E')) {
    integer = false;
    ++pos_;
    if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
    if (eof()) return refuse("unexpected end of input in a number", here());
    if (!is_json_digit(peek())) return refuse_here("invalid number: expected a digit in the exponent");
    digits();
  }
  // A skipped number is only checked for its form, as nothing will ever use its value.
  if (out == nullptr) return true;
  Number n;
  // The token is kept as written, so digits that a double would round away are not lost.
  n.text = std::string(text_.substr(start, pos_ - start));
  n.integer = integer;
  if (!convert_number(n)) return refuse("number out of range", here());
  *out = Value::number(std::move(n));
  return true;
}

}  // namespace qb::core::json
