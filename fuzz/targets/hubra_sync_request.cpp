// Fuzz target: the request reader of HubraSyncCodec.
#include "core/src/wire/hubra_sync_codec.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::hubra_sync_request {

QB_FUZZ_TARGET(hubra_sync_request) {
  return qb::fuzz::stream_reader<qb::core::HubraSyncCodec, true>(data, size);
}

}  // namespace qb::fuzz::targets::hubra_sync_request
