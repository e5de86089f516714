#include "p2p/src/transport/muxer.h"

namespace qb::p2p {

// Lets holders of a plain ByteStream abort it; other stream types stay untouched.
void reset_stream(io::ByteStream& s) {
  if (auto* m = dynamic_cast<MuxedStream*>(&s)) m->reset();
}

}  // namespace qb::p2p
