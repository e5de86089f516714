// Fuzz target: the response reader of MediaChunkCodec.
#include "core/src/wire/media_codec.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::media_v2_response {

QB_FUZZ_TARGET(media_v2_response) {
  return qb::fuzz::stream_reader<qb::core::MediaChunkCodec, false>(data, size);
}

}  // namespace qb::fuzz::targets::media_v2_response
