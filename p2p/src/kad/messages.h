// The Kademlia DHT wire message (protobuf, varint-length framed on the stream): requests
// and responses of FIND_NODE, GET_VALUE, PUT_VALUE, GET_PROVIDERS, ADD_PROVIDER and PING.
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/src/proto.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"

namespace qb::p2p::kad {

enum class MessageType : std::uint8_t {
  put_value = 0,
  get_value = 1,
  add_provider = 2,
  get_providers = 3,
  find_node = 4,
  ping = 5,
};
const char* message_type_name(MessageType t);

enum class ConnectionType : std::uint8_t {
  not_connected = 0,
  connected = 1,
  can_connect = 2,
  cannot_connect = 3
};

struct WirePeer {
  PeerId id;
  std::vector<Multiaddr> addrs;
  ConnectionType connection = ConnectionType::not_connected;
  bool operator==(const WirePeer&) const = default;
};

struct WireRecord {
  Bytes key;
  Bytes value;
  std::string time_received;
  bool operator==(const WireRecord&) const = default;
};

struct Message {
  MessageType type = MessageType::ping;
  Bytes key;
  std::optional<WireRecord> record;
  std::vector<WirePeer> closer_peers;
  std::vector<WirePeer> provider_peers;
  bool operator==(const Message&) const = default;
};

Bytes encode_message(const Message& m);
// Peers whose id does not parse are an error; addresses that do not parse are skipped
// (peers announce transports we do not know).
proto::Decoded<Message> decode_message(ByteSpan data);

}  // namespace qb::p2p::kad
