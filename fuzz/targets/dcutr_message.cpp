// Fuzz target: the DCUtR HolePunch decoder.
#include "fuzz/p2p_support.h"
#include "p2p/src/dcutr/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace dcutr = qb::p2p::dcutr;
  qb::fuzz::round_trip(qb::ByteSpan(data, size), dcutr::decode_hole_punch, dcutr::encode_hole_punch,
                       dcutr::kMaxMessageSize);
  return 0;
}
