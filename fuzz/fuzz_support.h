// Shared harness of the fuzz targets: record decoders are checked for a stable re-encoding,
// stream readers are fed the input in pieces of varying size (so every field read has to
// resume) and whatever they accept must survive a write and a second read unchanged. Any
// broken property aborts, which the fuzzing engine reports as a crash.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/src/encoding.h"
#include "base/src/runtime.h"
#include "core/src/wire/frames.h"
#include "core/src/wire/gossip.h"
#include "fuzz/replay_stream.h"

namespace qb::fuzz {

// Decodes; an accepted record must re-encode to bytes that decode and re-encode the same.
template <core::WireRecord R>
int record(const std::uint8_t* data, std::size_t size) {
  auto rec = core::decode_record<R>(ByteSpan(data, size));
  if (!rec) {
    check(!rec.error().text().empty());
    return 0;
  }
  Bytes once;
  check(core::encode_record(*rec, once).has_value());
  auto again = core::decode_record<R>(once);
  check(again.has_value());
  Bytes twice;
  check(core::encode_record(*again, twice).has_value());
  check(once == twice);
  return 0;
}

// Decodes a frame list; every record it yields must come out of re-encoding the list.
template <core::WireRecord R, class Decode, class Encode>
int frame_list(const std::uint8_t* data, std::size_t size, Decode decode, Encode encode) {
  auto records = decode(ByteSpan(data, size));
  auto blob = encode(std::span<const R>(records), SIZE_MAX);
  check(blob.taken == records.size());
  check(decode(ByteSpan(blob.data)).size() == records.size());
  return 0;
}

// Reads a request (or a response) from the input after its first byte, which seeds the
// piece sizes; an accepted record is written and read back, and must come back equal.
template <class Codec, bool kRequest>
int stream_reader(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Codec codec{};
  ByteSpan input(data + 1, size - 1);
  auto read = [&](io::ByteStream& s) {
    if constexpr (kRequest) {
      return codec.read_request("/fuzz", s);
    } else {
      return codec.read_response("/fuzz", s);
    }
  };
  auto write = [&](io::ByteStream& s, auto record) {
    if constexpr (kRequest) {
      return codec.write_request("/fuzz", s, std::move(record));
    } else {
      return codec.write_response("/fuzz", s, std::move(record));
    }
  };
  block_on([&]() -> Task<void> {
    ReplayStream in(input, data[0]);
    auto got = co_await read(in);
    if (!got) {
      check(got.error().kind != io::ErrorKind::invalid_data || !got.error().message.empty());
      co_return;
    }
    ReplayStream out({}, data[0]);
    auto wrote = co_await write(out, *got);
    check(wrote.has_value() && out.closed());
    ReplayStream back(out.written(), data[0]);
    auto reread = co_await read(back);
    check(reread.has_value() && *reread == *got);
  }());
  return 0;
}

}  // namespace qb::fuzz
