// NodeBehaviour: the protocol behaviours QuillBeam's swarm runs, in their fixed order, with
// the network's own protocol ids and settings, and one merged stream of their events.
// Owned by the network task and used only on the swarm's strand.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/src/wire/hubra_sync_codec.h"
#include "core/src/wire/media_codec.h"
#include "core/src/wire/repl_query_codec.h"
#include "core/src/wire/sync_codec.h"
#include "core/src/wire/vessa_query_codec.h"
#include "p2p/src/core/event_queue.h"
#include "p2p/src/autonat/behaviour.h"
#include "p2p/src/dcutr/behaviour.h"
#include "p2p/src/gossipsub/behaviour.h"
#include "p2p/src/identify/behaviour.h"
#include "p2p/src/kad/behaviour.h"
#include "p2p/src/mdns/behaviour.h"
#include "p2p/src/ping/behaviour.h"
#include "p2p/src/relay/client.h"
#include "p2p/src/relay/server.h"
#include "p2p/src/request_response/behaviour.h"
#include "p2p/src/swarm/swarm.h"

namespace qb::core {

inline constexpr const char* kProtocolVersion = "/qlbm3/1.0.0";
inline constexpr const char* kDirectoryTopic = "qlbm3/directory";

// "qlbm3/group/" followed by the group id.
std::string group_topic(std::string_view group_id);
// The 64 lower-case hex characters of the SHA-256 of the message data.
p2p::gossipsub::MessageId gossip_message_id(const p2p::gossipsub::Message& m);

template <class C>
using RequestResponse = p2p::request_response::Behaviour<C>;

struct NodeBehaviour {
  std::shared_ptr<p2p::gossipsub::Behaviour> gossipsub;
  std::shared_ptr<p2p::kad::Behaviour> kademlia;
  std::shared_ptr<p2p::mdns::Behaviour> mdns;
  std::shared_ptr<p2p::identify::Behaviour> identify;
  std::shared_ptr<p2p::relay::Client> relay_client;
  std::shared_ptr<p2p::relay::Server> relay_server;  // null when switched off
  std::shared_ptr<p2p::dcutr::Behaviour> dcutr;
  std::shared_ptr<p2p::autonat::Behaviour> autonat;
  std::shared_ptr<p2p::ping::Behaviour> ping;
  std::shared_ptr<RequestResponse<MediaCodec>> media;
  std::shared_ptr<RequestResponse<MediaChunkCodec>> media_v2;
  std::shared_ptr<RequestResponse<SyncCodec>> sync;
  std::shared_ptr<RequestResponse<ReplQueryCodec>> repl_query;
  std::shared_ptr<RequestResponse<DirSyncCodec>> dir_sync;
  std::shared_ptr<RequestResponse<PinRequestCodec>> pin_request;
  std::shared_ptr<RequestResponse<VessaQueryCodec>> vessa_query;
  std::shared_ptr<RequestResponse<HubraSyncCodec>> hubra_sync;  // null when switched off
  p2p::ConnectionLimits limits;

  // Adds every present member to `swarm` in declaration order.
  void attach_to(p2p::Swarm& swarm) const;
};

struct NodeBehaviourEvent {
  using Event = std::variant<p2p::gossipsub::Event, p2p::kad::Event, p2p::mdns::Event, p2p::identify::Event,
                             p2p::relay::ClientEvent, p2p::dcutr::Event, p2p::autonat::Event,
                             p2p::ping::Event,
                             RequestResponse<MediaCodec>::Event, RequestResponse<MediaChunkCodec>::Event,
                             RequestResponse<SyncCodec>::Event, RequestResponse<ReplQueryCodec>::Event,
                             RequestResponse<DirSyncCodec>::Event, RequestResponse<PinRequestCodec>::Event,
                             RequestResponse<VessaQueryCodec>::Event>;
};

struct BehaviourOptions {
  std::optional<std::string> agent;  // the stack's default agent when absent
  bool relay_server = false;
  bool hubra_sync = false;
  Clock* clock = &Clock::real();
};

inline constexpr const char* kMdnsServiceName = "_qlbm3._udp.local.";
inline constexpr const char* kRelayHopProtocol = "/qlbm3/circuit/relay/0.2.0/hop";
inline constexpr const char* kRelayStopProtocol = "/qlbm3/circuit/relay/0.2.0/stop";
inline constexpr const char* kDcutrProtocol = "/qlbm3/dcutr/1.0.0";
inline constexpr const char* kAutonatProtocol = "/qlbm3/autonat/1.0.0";

// The relay client comes from the swarm builder, which also puts its transport in front of
// the others. Fails when a member cannot be created (the mDNS socket, for one).
std::expected<NodeBehaviour, std::string> build_behaviour(asio::any_io_executor strand,
                                                          const p2p::Keypair& keypair,
                                                          std::shared_ptr<p2p::relay::Client> relay_client,
                                                          const BehaviourOptions& options);

// Merges the members' events into one queue the network task reads. The relay server's
// events, which nobody reads, are drained so that its queue stays empty; hubra-sync's stay
// with its member.
class NodeEvents {
 public:
  NodeEvents(asio::any_io_executor strand, const NodeBehaviour& b);
  Task<NodeBehaviourEvent::Event> next() { return queue_->next(); }
  std::optional<NodeBehaviourEvent::Event> try_next() { return queue_->try_next(); }

 private:
  std::shared_ptr<p2p::EventQueue<NodeBehaviourEvent::Event>> queue_;
};

}  // namespace qb::core
