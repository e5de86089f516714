// Fuzz target: the request reader of SyncCodec.
#include "core/src/wire/sync_codec.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::sync_request {

QB_FUZZ_TARGET(sync_request) { return qb::fuzz::stream_reader<qb::core::SyncCodec, true>(data, size); }

}  // namespace qb::fuzz::targets::sync_request
