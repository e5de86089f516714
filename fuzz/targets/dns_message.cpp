// Fuzz target: the DNS message decoder. An accepted message that encodes (names decoded
// from odd labels may not) decodes again to a message that encodes the same.
#include "fuzz/p2p_support.h"
#include "p2p/src/dns/message.h"

namespace dns = qb::p2p::dns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
