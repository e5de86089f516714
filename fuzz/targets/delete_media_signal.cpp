// Fuzz target: the DeleteMediaSignal decoder.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::delete_media_signal {

QB_FUZZ_TARGET(delete_media_signal) { return qb::fuzz::record<qb::core::DeleteMediaSignal>(data, size); }

}  // namespace qb::fuzz::targets::delete_media_signal
