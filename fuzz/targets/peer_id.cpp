// Fuzz target: the public key protobuf and the peer id decoders (multihash bytes, and the
// base58 or CIDv1 text); what one accepts survives its own encoding.
#include "p2p/src/core/peer_id.h"

#include "fuzz/p2p_support.h"

using namespace qb;
using namespace qb::p2p;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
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
