// Protocol-buffer wire primitives shared by every record codec (QuillBeam's gossip records
// and libp2p's own messages): varints, keys, length-delimited fields, skipping of foreign
// fields with group nesting, UTF-8 checks, and one decode error with field context.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/encoding.h"

namespace qb::proto {

enum class WireType : std::uint8_t {
  varint = 0,
  fixed64 = 1,
  length_delimited = 2,
  start_group = 3,
  end_group = 4,
  fixed32 = 5,
};

// "Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup", "ThirtyTwoBit".
const char* wire_type_name(WireType t);

struct DecodeError {
  std::string description;
  // (record name, field name) pairs, outermost first; empty outside any field.
  std::vector<std::pair<std::string, std::string>> context;

  DecodeError in_field(std::string record, std::string field) &&;
  // "failed to decode Protobuf message: Rec.field: description"
  std::string text() const;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

inline std::unexpected<DecodeError> decode_fail(std::string description) {
  return std::unexpected(DecodeError{std::move(description), {}});
}

struct EncodeError {
  std::size_t required = 0;
  std::size_t remaining = 0;
  std::string text() const;
};

std::size_t varint_size(std::uint64_t v);
void put_varint(Bytes& out, std::uint64_t v);
inline std::size_t key_size(std::uint32_t field) { return varint_size(std::uint64_t{field} << 3); }
void put_key(Bytes& out, std::uint32_t field, WireType t);

// Field writers; callers decide whether a default value is written at all.
void put_varint_field(Bytes& out, std::uint32_t field, std::uint64_t v);
void put_bytes_field(Bytes& out, std::uint32_t field, ByteSpan v);
inline void put_string_field(Bytes& out, std::uint32_t field, std::string_view v) {
  put_bytes_field(out, field, as_bytes(v));
}
void put_double_field(Bytes& out, std::uint32_t field, double v);
void put_fixed64_field(Bytes& out, std::uint32_t field, std::uint64_t v);
void put_fixed32_field(Bytes& out, std::uint32_t field, std::uint32_t v);

// Encoded sizes of whole fields (key included).
inline std::size_t varint_field_size(std::uint32_t field, std::uint64_t v) {
  return key_size(field) + varint_size(v);
}
inline std::size_t bytes_field_size(std::uint32_t field, std::size_t len) {
  return key_size(field) + varint_size(len) + len;
}

// The room a growable buffer has left: the largest signed size minus its length.
std::size_t buffer_room(const Bytes& out);

bool is_utf8(ByteSpan data);

struct Key {
  std::uint32_t field;
  WireType wire;
};

// Reads one record's bytes front to back.
class Reader {
 public:
  explicit Reader(ByteSpan data) : data_(data) {}
  bool done() const { return pos_ >= data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }

  Decoded<std::uint64_t> varint();
  // A key with the checks every record applies (key range, wire type range, tag 0).
  Decoded<Key> key();
  Decoded<ByteSpan> length_delimited();
  Decoded<std::string> string();
  Decoded<Bytes> bytes();
  Decoded<double> double_value();
  Decoded<std::uint64_t> fixed64();
  Decoded<std::uint32_t> fixed32();
  // Skips the value of a field the record does not define.
  Decoded<void> skip(Key k) { return skip_at(k, 1); }

 private:
  Decoded<void> skip_at(Key k, int depth);
  Decoded<ByteSpan> take(std::size_t n);
  ByteSpan data_;
  std::size_t pos_ = 0;
};

// Fails with "invalid wire type: X (expected Y)" when the key's type is not `expected`.
Decoded<void> expect_wire(Key k, WireType expected);

// Decoding a single varint from the front of `data`: the value and the bytes it took.
Decoded<std::pair<std::uint64_t, std::size_t>> read_varint(ByteSpan data);

}  // namespace qb::proto
