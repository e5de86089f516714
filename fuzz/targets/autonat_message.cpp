// Fuzz target: the AutoNAT message decoder (dial requests and dial responses).
#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"
#include "p2p/src/autonat/messages.h"

namespace qb::fuzz::targets::autonat_message {

QB_FUZZ_TARGET(autonat_message) {
  namespace autonat = qb::p2p::autonat;
  qb::fuzz::round_trip(qb::ByteSpan(data, size), autonat::decode, autonat::encode);
  return 0;
}

}  // namespace qb::fuzz::targets::autonat_message
