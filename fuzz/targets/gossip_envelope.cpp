// Fuzz target: the GossipEnvelope decoder.
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return qb::fuzz::record<qb::core::GossipEnvelope>(data, size);
}
