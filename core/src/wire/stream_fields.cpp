/*
 * Turns stream bytes into integers, flags, blocks and strings, and record fields back into bytes.
 * The counted readers are stacked: the string reader calls the byte reader, which takes its count
 * from read_u32, and the first error is handed up unchanged. FieldWriter gathers fields in one
 * buffer, and none of them reach the stream until send or finish is called.
 */
#include "core/src/wire/stream_fields.h"

#include <array>

#include "base/src/proto.h"

namespace qb::core::wire {

namespace {

template <class T>
Task<IoResult<T>> read_be(ByteStream& s) {
  std::array<std::uint8_t, sizeof(T)> b{};
  auto r = co_await io::read_exact(s, b);
  if (!r) co_return std::unexpected(std::move(r.error()));
  T v = 0;
  // The first byte ends up highest: 0x01 then 0x02 gives 0x01, then 0x0100 | 0x02 = 0x0102.
  for (auto byte : b) v = static_cast<T>(v << 8 | byte);
  co_return v;
}

template <class T>
void put_be(Bytes& out, T v) {
  // The shift is signed so that the loop can end below zero: a u16 uses 8, then 0, and stops at
  // -8.
  for (int shift = 8 * (static_cast<int>(sizeof(T)) - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(v >> shift));
  }
}

}  // namespace

Task<IoResult<std::uint8_t>> read_u8(ByteStream& s) { return read_be<std::uint8_t>(s); }
Task<IoResult<std::uint16_t>> read_u16(ByteStream& s) { return read_be<std::uint16_t>(s); }
Task<IoResult<std::uint32_t>> read_u32(ByteStream& s) { return read_be<std::uint32_t>(s); }
Task<IoResult<std::uint64_t>> read_u64(ByteStream& s) { return read_be<std::uint64_t>(s); }

Task<IoResult<bool>> read_bool(ByteStream& s) {
  auto b = co_await read_u8(s);
  if (!b) co_return std::unexpected(std::move(b.error()));
  co_return *b != 0;
}

Task<IoResult<Bytes>> read_bytes_exact(ByteStream& s, std::size_t n) { return io::read_exact_bytes(s, n); }

Task<IoResult<Bytes>> read_counted_bytes(ByteStream& s, std::size_t max, const char* too_long) {
  auto n = co_await read_u32(s);
  if (!n) co_return std::unexpected(std::move(n.error()));
  if (*n > max) co_return invalid_data(too_long);
  co_return co_await read_bytes_exact(s, *n);
}

Task<IoResult<std::string>> read_counted_string(ByteStream& s, std::size_t max, const char* too_long) {
  auto b = co_await read_counted_bytes(s, max, too_long);
  if (!b) co_return std::unexpected(std::move(b.error()));
  if (!proto::is_utf8(*b)) co_return invalid_data(kInvalidUtf8);
  co_return std::string(b->begin(), b->end());
}

Task<IoResult<Bytes>> read_to_end_within(ByteStream& s, std::size_t max, const char* too_long) {
  return io::read_to_end(s, max, too_long);
}

void FieldWriter::u16(std::uint16_t v) { put_be(buf_, v); }
void FieldWriter::u32(std::uint32_t v) { put_be(buf_, v); }
void FieldWriter::u64(std::uint64_t v) { put_be(buf_, v); }

void FieldWriter::counted(ByteSpan data) {
  u32(static_cast<std::uint32_t>(data.size()));
  raw(data);
}

Task<IoResult<void>> FieldWriter::send(ByteStream& s) {
  auto r = co_await io::write_all(s, buf_);
  // Cleared even when the write failed, so a later send or finish does not repeat these fields.
  buf_.clear();
  co_return r;
}

Task<IoResult<void>> FieldWriter::finish(ByteStream& s, ByteSpan tail) {
  if (auto r = co_await send(s); !r) co_return r;
  if (auto r = co_await io::write_all(s, tail); !r) co_return r;
  co_return co_await s.close_write();
}

}  // namespace qb::core::wire
