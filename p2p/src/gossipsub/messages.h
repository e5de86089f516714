// The gossipsub RPC (protobuf, varint-length framed on the stream): subscriptions, published
// messages and the control messages IHAVE, IWANT, GRAFT, PRUNE, IDONTWANT; plus the signing
// and verification of published messages. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/src/proto.h"
#include "p2p/src/core/peer_id.h"

namespace qb::p2p::gossipsub {

using MessageId = Bytes;

// A message as it travels: every field optional except the topic.
struct RawMessage {
  std::optional<Bytes> from;
  Bytes data;
  std::optional<Bytes> seqno;
  std::string topic;
  std::optional<Bytes> signature;
  std::optional<Bytes> key;
};

struct SubOpts {
  bool subscribe = true;
  std::string topic;
};

struct IHave {
  std::string topic;
  std::vector<MessageId> ids;
};
struct IWant {
  std::vector<MessageId> ids;
};
struct Graft {
  std::string topic;
};
struct Prune {
  std::string topic;
  std::optional<std::uint64_t> backoff_seconds;
};

struct Control {
  std::vector<IHave> ihave;
  std::vector<IWant> iwant;
  std::vector<Graft> graft;
  std::vector<Prune> prune;
  std::vector<IWant> idontwant;
  bool empty() const {
    return ihave.empty() && iwant.empty() && graft.empty() && prune.empty() && idontwant.empty();
  }
};

struct Rpc {
  std::vector<SubOpts> subscriptions;
  std::vector<RawMessage> publish;
  Control control;
  bool empty() const { return subscriptions.empty() && publish.empty() && control.empty(); }
};

Bytes encode_message(const RawMessage& m);
Bytes encode_rpc(const Rpc& rpc);
// Peer records of PRUNE's peer exchange are skipped: this stack does not use them.
proto::Decoded<Rpc> decode_rpc(ByteSpan data);

// The bytes a message's signature covers: the prefix and the message without signature and key.
Bytes signed_bytes(const RawMessage& m);
// Sets `from`, `signature` and (never needed for Ed25519 ids) leaves `key` empty.
void sign_message(RawMessage& m, const Keypair& keypair);
// Checks author, signature and key against each other; the error says what is wrong.
std::expected<void, std::string> verify_signature(const RawMessage& m);

}  // namespace qb::p2p::gossipsub
