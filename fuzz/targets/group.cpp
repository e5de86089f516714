// Fuzz target: the Group decoder.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::group {

QB_FUZZ_TARGET(group) { return qb::fuzz::record<qb::core::Group>(data, size); }

}  // namespace qb::fuzz::targets::group
