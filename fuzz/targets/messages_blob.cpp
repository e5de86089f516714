// Fuzz target: the frame list of ChatMessage records.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::messages_blob {

QB_FUZZ_TARGET(messages_blob) {
  return qb::fuzz::frame_list<qb::core::ChatMessage>(
      data, size, [](qb::ByteSpan d) { return qb::core::decode_messages_blob(d); },
      [](std::span<const qb::core::ChatMessage> r, std::size_t cap) {
        return qb::core::encode_messages_blob(r, cap);
      });
}

}  // namespace qb::fuzz::targets::messages_blob
