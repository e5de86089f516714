// Fuzz target: the frame list of ChatMessage records.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qb::fuzz::frame_list<qb::core::ChatMessage>(
      data, size, [](qb::ByteSpan d) { return qb::core::decode_messages_blob(d); },
      [](std::span<const qb::core::ChatMessage> r, std::size_t cap) {
        return qb::core::encode_messages_blob(r, cap);
      });
}
