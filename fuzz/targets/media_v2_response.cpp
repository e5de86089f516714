// Fuzz target: the response reader of MediaChunkCodec.
#include "core/src/wire/media_codec.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qb::fuzz::stream_reader<qb::core::MediaChunkCodec, false>(data, size);
}
