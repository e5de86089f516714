// Fuzz target: the NetworkStats decoder.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::network_stats {

QB_FUZZ_TARGET(network_stats) { return qb::fuzz::record<qb::core::NetworkStats>(data, size); }

}  // namespace qb::fuzz::targets::network_stats
