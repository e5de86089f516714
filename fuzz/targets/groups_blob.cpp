// Fuzz target: the frame list of Group records.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qb::fuzz::frame_list<qb::core::Group>(
      data, size, [](qb::ByteSpan d) { return qb::core::decode_groups_blob(d); },
      [](std::span<const qb::core::Group> r, std::size_t cap) {
        return qb::core::encode_groups_blob(r, cap);
      });
}
