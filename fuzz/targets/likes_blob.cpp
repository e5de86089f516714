// Fuzz target: the frame list of ContentLike records.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qb::fuzz::frame_list<qb::core::ContentLike>(
      data, size, [](qb::ByteSpan d) { return qb::core::decode_frames(d); },
      [](std::span<const qb::core::ContentLike> r, std::size_t cap) {
        return qb::core::encode_frames(r, cap);
      });
}
