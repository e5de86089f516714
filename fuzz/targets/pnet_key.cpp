// Fuzz target: the pre-shared key file parser; an accepted key writes a file that parses
// back to it.
#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"
#include "p2p/src/transport/pnet.h"

namespace qb::fuzz::targets::pnet_key {

QB_FUZZ_TARGET(pnet_key) {
  using qb::p2p::PreSharedKey;
  auto key = PreSharedKey::parse_key_file(std::string_view(reinterpret_cast<const char*>(data), size));
  if (qb::fuzz::refused(key)) return 0;
  auto again = PreSharedKey::parse_key_file(key->to_key_file());
  qb::fuzz::check(again && again->bytes() == key->bytes());
  return 0;
}

}  // namespace qb::fuzz::targets::pnet_key
