// Fuzz target: the frame list of Group records.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::groups_blob {

QB_FUZZ_TARGET(groups_blob) {
  return qb::fuzz::frame_list<qb::core::Group>(
      data, size, [](qb::ByteSpan d) { return qb::core::decode_groups_blob(d); },
      [](std::span<const qb::core::Group> r, std::size_t cap) {
        return qb::core::encode_groups_blob(r, cap);
      });
}

}  // namespace qb::fuzz::targets::groups_blob
