// Multiaddress parser, binary and text: never crashes; what parses round-trips.
#include "p2p/src/core/multiaddr.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Offers the input to the binary parser and then, whatever the outcome, to the text parser; an
// accepted binary address must come back equal from its own bytes, or the run aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qb::ByteSpan in(data, size);
  if (auto m = qb::p2p::Multiaddr::from_bytes(in)) {
    auto again = qb::p2p::Multiaddr::from_bytes(m->to_bytes());
    if (!again || *again != *m) std::abort();
    (void)qb::p2p::Multiaddr::parse(m->to_string());
  }
  (void)qb::p2p::Multiaddr::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
