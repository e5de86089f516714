/*
 * Writes and reads the protocol-buffer wire format. The put functions append to the caller's
 * buffer, a field being its key followed by its payload. Reader moves a position through a
 * borrowed span, and its reads come down to varint and take, which check the bounds and advance
 * only on success. Failures travel back as values, and in_field lets each enclosing record add its
 * name on the way out.
 */
#include "base/src/proto.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace qb::proto {

const char* wire_type_name(WireType t) {
  switch (t) {
    case WireType::varint: return "Varint";
    case WireType::fixed64: return "SixtyFourBit";
    case WireType::length_delimited: return "LengthDelimited";
    case WireType::start_group: return "StartGroup";
    case WireType::end_group: return "EndGroup";
    case WireType::fixed32: return "ThirtyTwoBit";
  }
  return "Unknown";
}

// Inserts at the front because the innermost record adds its name first. If Inner.x fails and
// Outer.inner then wraps it, text() reads "Outer.inner: Inner.x: " before the description. It
// moves the error out, so the object it is called on should not be used afterwards.
DecodeError DecodeError::in_field(std::string record, std::string field) && {
  context.insert(context.begin(), {std::move(record), std::move(field)});
  return std::move(*this);
}

std::string DecodeError::text() const {
  std::string s = "failed to decode Protobuf message: ";
  for (const auto& [rec, field] : context) s += rec + "." + field + ": ";
  return s + description;
}

std::string EncodeError::text() const {
  return fmt::format(
      "failed to encode Protobuf message; insufficient buffer capacity (required: {}, remaining: {})",
      required, remaining);
}

// One byte for each started group of 7 bits: 127 takes 1, 300 takes 2 and the largest value 10.
// Zero still takes one byte, and the result must match what put_varint writes.
std::size_t varint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Lowest 7 bits first, with the top bit set on all bytes but the last. 300 becomes AC 02: the cast
// keeps the low byte of 300 | 0x80, and the remaining 2 ends the number.
void put_varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

void put_key(Bytes& out, std::uint32_t field, WireType t) {
  // The field number is widened before the shift so that its top bits are not lost. Field 1 with a
  // length-delimited value gives 1 << 3 | 2, the byte 0A.
  put_varint(out, std::uint64_t{field} << 3 | static_cast<std::uint64_t>(t));
}

void put_varint_field(Bytes& out, std::uint32_t field, std::uint64_t v) {
  put_key(out, field, WireType::varint);
  put_varint(out, v);
}

void put_bytes_field(Bytes& out, std::uint32_t field, ByteSpan v) {
  put_key(out, field, WireType::length_delimited);
  put_varint(out, v.size());
  out.insert(out.end(), v.begin(), v.end());
}

void put_fixed64_field(Bytes& out, std::uint32_t field, std::uint64_t v) {
  put_key(out, field, WireType::fixed64);
  // Shifting puts the lowest byte first whatever the byte order of the host.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_fixed32_field(Bytes& out, std::uint32_t field, std::uint32_t v) {
  put_key(out, field, WireType::fixed32);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_double_field(Bytes& out, std::uint32_t field, double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  put_fixed64_field(out, field, bits);
}

std::size_t buffer_room(const Bytes& out) {
  return static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) - out.size();
}

// Takes each lead byte's length and payload bits, then adds 6 bits from each continuation byte. E2
// 82 AC starts at 2, becomes 0x82 and ends as 0x20AC. Empty input is valid.
bool is_utf8(ByteSpan s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A continuation byte without a lead, or a byte of F8 and above, cannot start a character.
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t j = 1; j < len; ++j) {
      if ((s[i + j] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (s[i + j] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp > 0x10FFFF) return false;
    i += len;
  }
  return true;
}

// Empty or cut-off input fails, as does a number that runs past 64 bits. Padded forms are
// accepted: 80 00 is 0 and takes 2 bytes.
Decoded<std::pair<std::uint64_t, std::size_t>> read_varint(ByteSpan data) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i >= data.size()) return decode_fail("invalid varint");
    std::uint8_t b = data[i];
    // Nine bytes supply 63 bits, so the tenth may add only one. A larger byte would either
    // overflow or ask for an eleventh.
    if (i == 9 && b > 1) return decode_fail("invalid varint");
    v |= std::uint64_t{static_cast<std::uint8_t>(b & 0x7F)} << (7 * i);
    if ((b & 0x80) == 0) return std::pair{v, i + 1};
  }
  return decode_fail("invalid varint");
}

Decoded<std::uint64_t> Reader::varint() {
  auto r = read_varint(data_.subspan(pos_));
  if (!r) return std::unexpected(r.error());
  pos_ += r->second;
  return r->first;
}

Decoded<Key> Reader::key() {
  auto k = varint();
  if (!k) return std::unexpected(k.error());
  // The key must fit 32 bits, which holds field numbers to 29 bits and makes the narrowing below
  // lossless. Key 0x12 gives field 2 with wire type 2.
  if (*k > 0xFFFFFFFFull) return decode_fail(fmt::format("invalid key value: {}", *k));
  auto wire = *k & 7;
  if (wire > 5) return decode_fail(fmt::format("invalid wire type value: {}", wire));
  auto field = static_cast<std::uint32_t>(*k >> 3);
  if (field == 0) return decode_fail("invalid tag value: 0");
  return Key{field, static_cast<WireType>(wire)};
}

// Compares with what remains instead of adding n to the position, so a huge n cannot wrap around.
// The result is a view into the input and lives only as long as that does.
Decoded<ByteSpan> Reader::take(std::size_t n) {
  if (n > remaining()) return decode_fail("buffer underflow");
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Decoded<ByteSpan> Reader::length_delimited() {
  auto len = varint();
  if (!len) return std::unexpected(len.error());
  // Tested while still 64 bits wide, because the cast to size_t could cut a large length down to a
  // small one where size_t is narrower.
  if (*len > remaining()) return decode_fail("buffer underflow");
  return take(static_cast<std::size_t>(*len));
}

// Copies the bytes, so the result outlives the input, unlike the view from length_delimited.
Decoded<std::string> Reader::string() {
  auto s = length_delimited();
  if (!s) return std::unexpected(s.error());
  if (!is_utf8(*s)) return decode_fail("invalid string value: data is not UTF-8 encoded");
  return std::string(s->begin(), s->end());
}

Decoded<Bytes> Reader::bytes() {
  auto s = length_delimited();
  if (!s) return std::unexpected(s.error());
  return Bytes(s->begin(), s->end());
}

Decoded<std::uint64_t> Reader::fixed64() {
  auto s = take(8);
  if (!s) return std::unexpected(s.error());
  std::uint64_t v = 0;
  // The lowest byte comes first on the wire, so the loop starts from the last byte and shifts the
  // earlier ones in below it.
  for (int i = 7; i >= 0; --i) v = v << 8 | (*s)[static_cast<std::size_t>(i)];
  return v;
}

Decoded<std::uint32_t> Reader::fixed32() {
  auto s = take(4);
  if (!s) return std::unexpected(s.error());
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | (*s)[static_cast<std::size_t>(i)];
  return v;
}

Decoded<double> Reader::double_value() {
  auto bits = fixed64();
  if (!bits) return std::unexpected(bits.error());
  double d;
  std::memcpy(&d, &*bits, 8);
  return d;
}

// Moves past one value whose key has already been read. Only groups recurse; a nested record is
// skipped by its length without being looked into. The depth starts at 1 and the limit of 100
// bounds the stack that hostile or damaged input can use.
Decoded<void> Reader::skip_at(Key k, int depth) {
  if (depth > 100) return decode_fail("recursion limit reached");
  switch (k.wire) {
    case WireType::varint: {
      auto v = varint();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case WireType::fixed64: {
      auto v = take(8);
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case WireType::fixed32: {
      auto v = take(4);
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case WireType::length_delimited: {
      auto v = length_delimited();
      if (!v) return std::unexpected(v.error());
      return {};
    }
    case WireType::start_group: {
      while (true) {
        // Input that ends inside a group is reported as an underflow here, before key() would call
        // it an invalid varint.
        if (done()) return decode_fail("buffer underflow");
        auto inner = key();
        if (!inner) return std::unexpected(inner.error());
        if (inner->wire == WireType::end_group) {
          // A group ends only at an end key with its own field number; inner groups have already
          // consumed their own end keys in the recursive call.
          if (inner->field != k.field) return decode_fail("unexpected end group tag");
          return {};
        }
        auto r = skip_at(*inner, depth + 1);
        if (!r) return r;
      }
    }
    case WireType::end_group:
      // An end key is legal only inside the group loop above, so one that arrives here has no
      // matching start.
      return decode_fail("unexpected end group tag");
  }
  return decode_fail("invalid wire type value");
}

Decoded<void> expect_wire(Key k, WireType expected) {
  if (k.wire == expected) return {};
  return decode_fail(
      fmt::format("invalid wire type: {} (expected {})", wire_type_name(k.wire), wire_type_name(expected)));
}

}  // namespace qb::proto
