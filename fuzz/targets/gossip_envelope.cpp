// Fuzz target: the GossipEnvelope decoder.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::gossip_envelope {

QB_FUZZ_TARGET(gossip_envelope) { return qb::fuzz::record<qb::core::GossipEnvelope>(data, size); }

}  // namespace qb::fuzz::targets::gossip_envelope
