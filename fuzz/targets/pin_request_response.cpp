// Fuzz target: the response reader of PinRequestCodec.
#include "core/src/wire/repl_query_codec.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::pin_request_response {

QB_FUZZ_TARGET(pin_request_response) {
  return qb::fuzz::stream_reader<qb::core::PinRequestCodec, false>(data, size);
}

}  // namespace qb::fuzz::targets::pin_request_response
