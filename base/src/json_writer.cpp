#include "base/src/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace qb {
namespace {

constexpr char kJsonHexDigits[] = "0123456789abcdef";
constexpr char kJsonBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes that go out unchanged without a closer look: printable ASCII other than '"' and '\'.
constexpr std::array<bool, 256> kJsonPlainByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

// Length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or, as a negative number, the length of its longest
// ill-formed prefix (at least one byte). Replacing each such prefix by one U+FFFD is the
// usual "maximal subpart" repair, so a truncated character costs one replacement, not three.
std::ptrdiff_t json_utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  std::ptrdiff_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  std::ptrdiff_t i = 1;
  for (; i <= need; ++i) {
    if (p + i >= end || p[i] < lo || p[i] > hi) return -i;
    lo = 0x80;
    hi = 0xBF;
  }
  return i;
}

// The first byte at or after `p` that is not plain, or `end`; eight bytes a step, since
// most text is long runs of plain ASCII.
const unsigned char* json_plain_prefix_end(const unsigned char* p, const unsigned char* end) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // Bytes below 0x20 (no high bit and below after subtracting 0x20), high-bit bytes, '"', '\'.
    const std::uint64_t special = ((w - 0x20 * ones) & ~w & highs) | (w & highs) | has_zero(w ^ ('"' * ones)) |
                                  has_zero(w ^ ('\\' * ones));
    if (special) break;
    p += 8;
  }
  while (p < end && kJsonPlainByte[*p]) ++p;
  return p;
}

}  // namespace

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  write_escaped(name, need_comma_, true);
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  write_escaped(text, need_comma_, false);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::u64(std::uint64_t value) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::i64(std::int64_t value) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::f64(double value) {
  if (!std::isfinite(value)) return null();
  separate();
  // The shortest round-trip digits come from to_chars in scientific form ("d.ddde+XX");
  // they are then laid out in the notation that reads best for the magnitude.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out_.push_back('-');
    ++p;
  }
  const char* const end = r.ptr;
  const char* const e = std::find(p, end, 'e');
  char digits[20];
  int n = 0;
  for (const char* q = p; q < e; ++q)
    if (*q != '.') digits[n++] = *q;
  int exp10 = 0;
  std::from_chars(e + 1 + (e[1] == '+'), end, exp10);
  const std::string_view d(digits, static_cast<std::size_t>(n));
  // The decimal point falls after `point` digits: value = 0.d * 10^point.
  const int point = exp10 + 1;
  if (value == 0) {
    out_.append("0.0");
  } else if (point >= n && point <= 16) {
    out_.append(d);
    out_.append(static_cast<std::size_t>(point - n), '0');
    out_.append(".0");
  } else if (point > 0 && point <= 16) {
    out_.append(d.substr(0, static_cast<std::size_t>(point)));
    out_.push_back('.');
    out_.append(d.substr(static_cast<std::size_t>(point)));
  } else if (point > -5 && point <= 0) {
    out_.append("0.");
    out_.append(static_cast<std::size_t>(-point), '0');
    out_.append(d);
  } else {
    out_.push_back(d[0]);
    if (n > 1) {
      out_.push_back('.');
      out_.append(d.substr(1));
    }
    out_.push_back('e');
    char buf[8];
    const auto x = std::to_chars(buf, buf + sizeof buf, point - 1);
    out_.append(buf, x.ptr);
  }
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  // A JsonText nobody filled in would otherwise leave a hole where a value belongs.
  if (json.empty()) return null();
  separate();
  out_.append(json);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::base64(ByteSpan data) {
  separate();
  const std::size_t full = data.size() / 3;
  const std::size_t rest = data.size() % 3;
  const std::size_t len = (full + (rest ? 1 : 0)) * 4 + 2;
  const std::size_t start = out_.size();
  // Media payloads run to megabytes: encode in place instead of building a second string.
  // The callback answers with the size it asked for, not with the size it is handed:
  // libstdc++ 12 hands over the grown capacity there, which would keep unwritten bytes.
  out_.resize_and_overwrite(start + len, [&](char* buf, std::size_t) {
    char* o = buf + start;
    *o++ = '"';
    const std::uint8_t* in = data.data();
    for (std::size_t i = 0; i < full; ++i, in += 3) {
      const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
      o[0] = kJsonBase64Alphabet[(v >> 18) & 0x3F];
      o[1] = kJsonBase64Alphabet[(v >> 12) & 0x3F];
      o[2] = kJsonBase64Alphabet[(v >> 6) & 0x3F];
      o[3] = kJsonBase64Alphabet[v & 0x3F];
      o += 4;
    }
    if (rest) {
      const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
      o[0] = kJsonBase64Alphabet[(v >> 18) & 0x3F];
      o[1] = kJsonBase64Alphabet[(v >> 12) & 0x3F];
      o[2] = rest == 2 ? kJsonBase64Alphabet[(v >> 6) & 0x3F] : '=';
      o[3] = '=';
      o += 4;
    }
    *o = '"';
    return start + len;
  });
  need_comma_ = true;
  return *this;
}

void JsonWriter::write_escaped(std::string_view text, bool comma, bool colon) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const auto* first = json_plain_prefix_end(p, end);
  if (first == end) {
    // Nearly every key and most values need no escaping: one copy with quotes, comma and colon.
    const std::size_t at = out_.size(), n = text.size();
    const std::size_t total = at + (comma ? 1 : 0) + n + 2 + (colon ? 1 : 0);
    out_.resize_and_overwrite(total, [&](char* buf, std::size_t) {
      char* o = buf + at;
      if (comma) *o++ = ',';
      *o++ = '"';
      if (n) std::memcpy(o, text.data(), n);
      o += n;
      *o++ = '"';
      if (colon) *o = ':';
      return total;
    });
    return;
  }
  if (comma) out_.push_back(',');
  out_.push_back('"');
  while (p < end) {
    const auto* run = p;
    p = first ? first : json_plain_prefix_end(p, end);
    first = nullptr;
    out_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c >= 0x80) {
      const std::ptrdiff_t n = json_utf8_sequence(p, end);
      if (n > 0) {
        out_.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
        p += n;
      } else {
        out_.append("\xEF\xBF\xBD");
        p -= n;
      }
      continue;
    }
    ++p;
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kJsonHexDigits[c >> 4], kJsonHexDigits[c & 0xF]};
        out_.append(esc, sizeof esc);
      }
    }
  }
  out_.push_back('"');
  if (colon) out_.push_back(':');
}

}  // namespace qb
