// Fuzz target: the identify message decoder.
#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"
#include "p2p/src/identify/messages.h"

namespace qb::fuzz::targets::identify {

QB_FUZZ_TARGET(identify) {
  namespace id = qb::p2p::identify;
  qb::fuzz::stable(qb::ByteSpan(data, size), id::decode_info, id::encode_info);
  return 0;
}

}  // namespace qb::fuzz::targets::identify
