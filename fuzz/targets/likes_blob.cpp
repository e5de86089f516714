// Fuzz target: the frame list of ContentLike records.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::likes_blob {

QB_FUZZ_TARGET(likes_blob) {
  return qb::fuzz::frame_list<qb::core::ContentLike>(
      data, size, [](qb::ByteSpan d) { return qb::core::decode_frames(d); },
      [](std::span<const qb::core::ContentLike> r, std::size_t cap) {
        return qb::core::encode_frames(r, cap);
      });
}

}  // namespace qb::fuzz::targets::likes_blob
