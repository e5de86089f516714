// Fuzz target: the DNS message decoder. An accepted message that encodes (names decoded
// from odd labels may not) decodes again to a message that encodes the same.
#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"
#include "p2p/src/dns/message.h"

namespace qb::fuzz::targets::dns_message {

namespace dns = qb::p2p::dns;

QB_FUZZ_TARGET(dns_message) {
  using qb::fuzz::check;
  auto m = dns::decode(qb::ByteSpan(data, size));
  if (qb::fuzz::refused(m)) return 0;
  auto wire = dns::encode(*m);
  if (!wire) return 0;
  auto again = dns::decode(*wire);
  check(again.has_value());
  auto rewire = dns::encode(*again);
  check(rewire && *rewire == *wire);
  return 0;
}

}  // namespace qb::fuzz::targets::dns_message
