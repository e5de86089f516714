// Fuzz target: the request reader of MediaCodec.
#include "core/src/wire/media_codec.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::media_v1_request {

QB_FUZZ_TARGET(media_v1_request) { return qb::fuzz::stream_reader<qb::core::MediaCodec, true>(data, size); }

}  // namespace qb::fuzz::targets::media_v1_request
