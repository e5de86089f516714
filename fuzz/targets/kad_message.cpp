// Fuzz target: the Kademlia message decoder.
#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"
#include "p2p/src/kad/messages.h"

namespace qb::fuzz::targets::kad_message {

QB_FUZZ_TARGET(kad_message) {
  namespace kad = qb::p2p::kad;
  qb::fuzz::round_trip(qb::ByteSpan(data, size), kad::decode_message, kad::encode_message);
  return 0;
}

}  // namespace qb::fuzz::targets::kad_message
