// Fuzz target: the response reader of VessaQueryCodec.
#include "core/src/wire/vessa_query_codec.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qb::fuzz::stream_reader<qb::core::VessaQueryCodec, false>(data, size);
}
