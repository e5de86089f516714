/*
 * One checker of UTF-8 sequences serves both public functions. Decoding copies what it accepts and
 * puts a replacement character for what it rejects, while trimming steps inwards by whole code
 * points from each end and returns a view into the caller's text, which must outlive it.
 */
#include "desktop/src/discovery/utf8_text.h"

#include <cstddef>
#include <cstdint>

namespace qb::desktop::discovery {

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i` (no overlong forms, no surrogates, nothing
// above U+10FFFF), or, negated, the length of its longest ill-formed prefix.
std::ptrdiff_t utf8_sequence_at(ByteSpan s, std::size_t i) {
  const std::uint8_t lead = s[i];
  if (lead < 0x80) return 1;
  std::size_t follow;
  // These bounds apply to the second byte only, where the special leads narrow them: E0 80 would
  // be overlong, ED A0 a surrogate, F4 90 above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    follow = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    follow = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    follow = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (std::size_t k = 1; k <= follow; ++k) {
    // k counts the bytes that fitted so far. E2 82 41 fails at k = 2 and gives -2, so E2 82
    // becomes one replacement and 41 is read afresh as "A".
    if (i + k >= s.size() || s[i + k] < lo || s[i + k] > hi) return -static_cast<std::ptrdiff_t>(k);
    lo = 0x80;
    hi = 0xBF;
  }
  return static_cast<std::ptrdiff_t>(follow + 1);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that ends at `end` (exclusive) and its length in bytes.
std::pair<char32_t, std::size_t> last_code_point(std::string_view t, std::size_t end) {
  // Needs end > 0. Steps back over continuation bytes, at most four bytes in all: for E3 80 80 it
  // stops at E3 with n = 3, and the bits join to U+3000.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
  const std::size_t n = end - start;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(t[start + k]); };
  char32_t c = byte(0);
  if (n == 2) c = (c & 0x1F) << 6 | (byte(1) & 0x3F);
  if (n == 3) c = (c & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
  if (n == 4) c = (c & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
  return {c, n};
}

std::pair<char32_t, std::size_t> first_code_point(std::string_view t, std::size_t at) {
  const ByteSpan bytes = as_bytes(t);
  const std::ptrdiff_t n = utf8_sequence_at(bytes, at);
  // A length of 2 to 4 is a checked sequence, so decoding it backwards from its end gives the same
  // code point.
  if (n <= 1) return {bytes[at], 1};
  return last_code_point(t, at + static_cast<std::size_t>(n));
}

}  // namespace

std::string lossy_utf8(ByteSpan bytes) {
  std::string out;
  // Only a first guess: one bad byte grows to three.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, most of any body, are copied whole rather than byte by byte.
    std::size_t plain = i;
    while (plain < bytes.size() && bytes[plain] < 0x80) ++plain;
    if (plain > i) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), plain - i);
      i = plain;
      continue;
    }
    const std::ptrdiff_t n = utf8_sequence_at(bytes, i);
    if (n > 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else {
      out += kReplacementChar;
      i += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto cp = first_code_point(text, begin);
    if (!is_unicode_space(cp.first)) break;
    begin += cp.second;
  }
  std::size_t end = text.size();
  // Stopping at begin makes text of nothing but white space an empty view.
  while (end > begin) {
    auto cp = last_code_point(text, end);
    if (!is_unicode_space(cp.first)) break;
    end -= cp.second;
  }
  return text.substr(begin, end - begin);
}

}  // namespace qb::desktop::discovery
