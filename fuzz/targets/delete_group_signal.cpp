// Fuzz target: the DeleteGroupSignal decoder.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::delete_group_signal {

QB_FUZZ_TARGET(delete_group_signal) { return qb::fuzz::record<qb::core::DeleteGroupSignal>(data, size); }

}  // namespace qb::fuzz::targets::delete_group_signal
