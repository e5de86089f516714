// Fuzz target: the response reader of ReplQueryCodec.
#include "core/src/wire/repl_query_codec.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/fuzz_target.h"

namespace qb::fuzz::targets::repl_query_response {

QB_FUZZ_TARGET(repl_query_response) {
  return qb::fuzz::stream_reader<qb::core::ReplQueryCodec, false>(data, size);
}

}  // namespace qb::fuzz::targets::repl_query_response
