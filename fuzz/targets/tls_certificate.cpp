// Fuzz target: the check of a peer's libp2p TLS certificate (DER, its extension, the host
// key's signature); a certificate it accepts names the peer whose key it carries.
#include "fuzz/p2p_support.h"
#include "p2p/src/tls/certificate.h"

// The seeds' certificates are valid at this time (see seeds.cpp).
constexpr std::int64_t kNow = 1800000000;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace tls = qb::p2p::tls;
  auto id = tls::verify_certificate(qb::ByteSpan(data, size), kNow);
  if (qb::fuzz::refused(id)) return 0;
  qb::fuzz::check(id->public_key().has_value());
  return 0;
}
