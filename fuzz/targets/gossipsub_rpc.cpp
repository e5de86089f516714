// Fuzz target: the gossipsub RPC decoder, and the signature check of every message it
// yields (author, inlined or attached key).
#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"
#include "p2p/src/gossipsub/messages.h"

namespace qb::fuzz::targets::gossipsub_rpc {

namespace gs = qb::p2p::gossipsub;

QB_FUZZ_TARGET(gossipsub_rpc) {
  qb::ByteSpan in(data, size);
  qb::fuzz::stable(in, gs::decode_rpc, gs::encode_rpc);
  if (auto rpc = gs::decode_rpc(in)) {
    for (const auto& m : rpc->publish) {
      auto v = gs::verify_signature(m);
      qb::fuzz::check(v || !v.error().empty());
    }
  }
  return 0;
}

}  // namespace qb::fuzz::targets::gossipsub_rpc
