// Fuzz target: the Kademlia message decoder.
#include "fuzz/p2p_support.h"
#include "p2p/src/kad/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace kad = qb::p2p::kad;
  qb::fuzz::round_trip(qb::ByteSpan(data, size), kad::decode_message, kad::encode_message);
  return 0;
}
