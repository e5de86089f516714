// Fuzz target: the Noise handshake payload decoder.
#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"
#include "p2p/src/transport/noise.h"

namespace qb::fuzz::targets::noise_payload {

QB_FUZZ_TARGET(noise_payload) {
  qb::fuzz::stable(qb::ByteSpan(data, size), qb::p2p::decode_noise_payload, qb::p2p::encode_noise_payload);
  return 0;
}

}  // namespace qb::fuzz::targets::noise_payload
