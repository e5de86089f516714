// Fuzz target: the ContentReport decoder.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::content_report {

QB_FUZZ_TARGET(content_report) { return qb::fuzz::record<qb::core::ContentReport>(data, size); }

}  // namespace qb::fuzz::targets::content_report
