// Fuzz target: the public key protobuf and the peer id decoders (multihash bytes, and the
// base58 or CIDv1 text); what one accepts survives its own encoding.
#include "p2p/src/core/peer_id.h"

#include "fuzz/fuzz_target.h"
#include "fuzz/p2p_support.h"

namespace qb::fuzz::targets::peer_id {

using namespace qb;
using namespace qb::p2p;

QB_FUZZ_TARGET(peer_id) {
  using fuzz::check;
  ByteSpan in(data, size);
  auto key = PublicKey::from_protobuf(in);
  if (!fuzz::refused(key)) {
    auto again = PublicKey::from_protobuf(key->to_protobuf());
    check(again && *again == *key);
    check(PeerId::from_public_key(*key).public_key() == key);
  }
  auto id = PeerId::from_bytes(in);
  if (!fuzz::refused(id)) {
    auto again = PeerId::parse(id->to_base58());
    check(again && *again == *id);
    if (auto k = id->public_key()) check(PeerId::from_public_key(*k) == *id);
  }
  auto text = PeerId::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fuzz::refused(text)) {
    auto again = PeerId::from_bytes(text->to_bytes());
    check(again && *again == *text);
  }
  return 0;
}

}  // namespace qb::fuzz::targets::peer_id
