// Fuzz target: the response reader of SyncCodec.
#include "core/src/wire/sync_codec.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::sync_response {

QB_FUZZ_TARGET(sync_response) { return qb::fuzz::stream_reader<qb::core::SyncCodec, false>(data, size); }

}  // namespace qb::fuzz::targets::sync_response
