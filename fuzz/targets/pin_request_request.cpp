// Fuzz target: the request reader of PinRequestCodec.
#include "core/src/wire/repl_query_codec.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qb::fuzz::stream_reader<qb::core::PinRequestCodec, true>(data, size);
}
