// Shared harness of the libp2p decoder targets: a refused input carries an error text, and
// an accepted message re-encodes to bytes that decode again, to the same value where the
// message type compares, and to the same bytes where it does not.
#pragma once

#include <cstdint>
#include <limits>

#include "base/src/encoding.h"
#include "base/src/runtime.h"
#include "fuzz/replay_stream.h"

namespace qb::fuzz {

template <class Decoded>
bool refused(const Decoded& d) {
  if (d) return false;
  check(!d.error().text().empty());
  return true;
}

// Re-encoding is stable: encode(decode(encode(m))) == encode(m).
template <class Decode, class Encode>
void stable(ByteSpan in, Decode decode, Encode encode) {
  auto m = decode(in);
  if (refused(m)) return;
  Bytes once = encode(*m);
  auto again = decode(ByteSpan(once));
  check(again.has_value());
  check(encode(*again) == once);
}

// Re-encoding decodes to an equal message. Decoders with a size limit get `max`: the
// re-encoding may spell out defaults the input left out, and then not fit.
template <class Decode, class Encode>
void round_trip(ByteSpan in, Decode decode, Encode encode,
                std::size_t max = std::numeric_limits<std::size_t>::max()) {
  auto m = decode(in);
  if (refused(m)) return;
  Bytes once = encode(*m);
  if (once.size() > max) return;
  auto again = decode(ByteSpan(once));
  check(again.has_value() && *again == *m);
}

}  // namespace qb::fuzz
