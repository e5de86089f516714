// Fuzz target: the SignedKey decoder of the libp2p TLS certificate extension. It takes
// strict DER only, so what it accepts re-encodes to the very input.
#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"
#include "p2p/src/tls/certificate.h"

namespace qb::fuzz::targets::tls_signed_key {

QB_FUZZ_TARGET(tls_signed_key) {
  namespace tls = qb::p2p::tls;
  qb::ByteSpan in(data, size);
  auto key = tls::decode_signed_key(in);
  if (qb::fuzz::refused(key)) return 0;
  auto again = tls::encode_signed_key(key->first, key->second);
  qb::fuzz::check(std::equal(again.begin(), again.end(), in.begin(), in.end()));
  return 0;
}

}  // namespace qb::fuzz::targets::tls_signed_key
