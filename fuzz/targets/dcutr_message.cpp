// Fuzz target: the DCUtR HolePunch decoder.
#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"
#include "p2p/src/dcutr/messages.h"

namespace qb::fuzz::targets::dcutr_message {

QB_FUZZ_TARGET(dcutr_message) {
  namespace dcutr = qb::p2p::dcutr;
  // Passes the protocol's own size limit as a fourth argument, so the helper works with the bound
  // that the codec's header declares.
  qb::fuzz::round_trip(qb::ByteSpan(data, size), dcutr::decode_hole_punch, dcutr::encode_hole_punch,
                       dcutr::kMaxMessageSize);
  return 0;
}

}  // namespace qb::fuzz::targets::dcutr_message
