// Fuzz target: the multiaddress decoders, binary and text. Whatever one form accepts must
// come back equal through both forms.
#include "p2p/src/core/multiaddr.h"

#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"

namespace qb::fuzz::targets::multiaddr {

using qb::p2p::Multiaddr;

QB_FUZZ_TARGET(multiaddr) {
  using qb::fuzz::check;
  qb::ByteSpan in(data, size);
  auto bin = Multiaddr::from_bytes(in);
  if (!qb::fuzz::refused(bin)) {
    auto again = Multiaddr::from_bytes(bin->to_bytes());
    check(again && *again == *bin);
    auto text = Multiaddr::parse(bin->to_string());
    check(bin->empty() ? !text : text && *text == *bin);
  }
  auto text = Multiaddr::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!qb::fuzz::refused(text)) {
    auto again = Multiaddr::parse(text->to_string());
    check(again && *again == *text);
    auto binary = Multiaddr::from_bytes(text->to_bytes());
    check(binary && *binary == *text);
  }
  return 0;
}

}  // namespace qb::fuzz::targets::multiaddr
