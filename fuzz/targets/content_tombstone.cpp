// Fuzz target: the ContentTombstone decoder.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::content_tombstone {

QB_FUZZ_TARGET(content_tombstone) { return qb::fuzz::record<qb::core::ContentTombstone>(data, size); }

}  // namespace qb::fuzz::targets::content_tombstone
