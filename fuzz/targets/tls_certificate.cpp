// Fuzz target: the check of a peer's libp2p TLS certificate (DER, its extension, the host
// key's signature); a certificate it accepts names the peer whose key it carries.
#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"
#include "p2p/src/tls/certificate.h"

namespace qb::fuzz::targets::tls_certificate {

// The seeds' certificates are valid at this time (see seeds.cpp).
constexpr std::int64_t kNow = 1800000000;

QB_FUZZ_TARGET(tls_certificate) {
  namespace tls = qb::p2p::tls;
  auto id = tls::verify_certificate(qb::ByteSpan(data, size), kNow);
  if (qb::fuzz::refused(id)) return 0;
  qb::fuzz::check(id->public_key().has_value());
  return 0;
}

}  // namespace qb::fuzz::targets::tls_certificate
