// Fuzz target: the identify message decoder.
#include "fuzz/p2p_support.h"
#include "p2p/src/identify/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace id = qb::p2p::identify;
  qb::fuzz::stable(qb::ByteSpan(data, size), id::decode_info, id::encode_info);
  return 0;
}
