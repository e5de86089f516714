// Fuzz target: the AutoNAT message decoder (dial requests and dial responses).
#include "fuzz/p2p_support.h"
#include "p2p/src/autonat/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace autonat = qb::p2p::autonat;
  qb::fuzz::round_trip(qb::ByteSpan(data, size), autonat::decode, autonat::encode);
  return 0;
}
