// Fuzz target: the request reader of ReplQueryCodec.
#include "core/src/wire/repl_query_codec.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::repl_query_request {

QB_FUZZ_TARGET(repl_query_request) {
  return qb::fuzz::stream_reader<qb::core::ReplQueryCodec, true>(data, size);
}

}  // namespace qb::fuzz::targets::repl_query_request
