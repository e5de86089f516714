// Identify message decoder: malformed input is an error, never a crash; what decodes
// encodes and decodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "p2p/src/identify/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto info = qb::p2p::identify::decode_info(qb::ByteSpan(data, size));
  if (info && !qb::p2p::identify::decode_info(qb::p2p::identify::encode_info(*info))) std::abort();
  return 0;
}
