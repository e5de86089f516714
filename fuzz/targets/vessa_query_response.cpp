// Fuzz target: the response reader of VessaQueryCodec.
#include "core/src/wire/vessa_query_codec.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::vessa_query_response {

QB_FUZZ_TARGET(vessa_query_response) {
  return qb::fuzz::stream_reader<qb::core::VessaQueryCodec, false>(data, size);
}

}  // namespace qb::fuzz::targets::vessa_query_response
