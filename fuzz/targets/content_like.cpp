// Fuzz target: the ContentLike decoder.
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::content_like {

QB_FUZZ_TARGET(content_like) { return qb::fuzz::record<qb::core::ContentLike>(data, size); }

}  // namespace qb::fuzz::targets::content_like
