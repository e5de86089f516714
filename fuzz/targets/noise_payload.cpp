// Fuzz target: the Noise handshake payload decoder.
#include "fuzz/p2p_support.h"
#include "p2p/src/transport/noise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qb::fuzz::stable(qb::ByteSpan(data, size), qb::p2p::decode_noise_payload, qb::p2p::encode_noise_payload);
  return 0;
}
