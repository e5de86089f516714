// Settings, message types, events and errors of gossipsub. Values; safe from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/clock.h"
#include "p2p/src/gossipsub/messages.h"

namespace qb::p2p::gossipsub {

// A message as the application sees it.
struct Message {
  std::optional<PeerId> source;
  Bytes data;
  std::optional<std::uint64_t> sequence_number;
  std::string topic;
};

using MessageIdFn = std::function<MessageId(const Message&)>;

// The usual id: the author's peer id bytes followed by the sequence number in decimal.
MessageId default_message_id(const Message& m);
// An id that depends on the data alone: the 64 lower-case hex characters of its SHA-256.
MessageId data_sha256_message_id(const Message& m);

// How our own messages are authored.
enum class Authenticity {
  signed_by_key,  // author, sequence number and signature by the node key
  author_only,    // author and sequence number, no signature
  anonymous,      // none of them
};

// What a received message must carry.
enum class ValidationMode {
  strict,      // author, sequence number and a valid signature
  permissive,  // a signature, when present, must be valid
  anonymous,   // no author, sequence number, signature or key
  none,        // anything
};

struct Config {
  std::vector<std::string> protocols = {"/meshsub/1.1.0", "/meshsub/1.0.0"};
  Authenticity authenticity = Authenticity::signed_by_key;
  ValidationMode validation_mode = ValidationMode::strict;
  MessageIdFn message_id_fn;  // empty: default_message_id
  // Largest RPC we send or read, and so the largest message we publish.
  std::size_t max_transmit_size = 65536;
  Duration heartbeat_interval = 1s;
  Duration heartbeat_initial_delay = 5s;
  std::size_t mesh_n = 6, mesh_n_low = 5, mesh_n_high = 12;
  std::size_t mesh_outbound_min = 2;
  // Peers told of recent ids per topic per heartbeat: at least gossip_lazy, else the factor
  // of the eligible peers.
  std::size_t gossip_lazy = 6;
  double gossip_factor = 0.25;
  bool flood_publish = true;
  std::size_t history_length = 5, history_gossip = 3;
  Duration duplicate_cache_time = 60s;
  Duration fanout_ttl = 60s;
  Duration prune_backoff = 60s, unsubscribe_backoff = 10s;
  std::size_t backoff_slack = 1;  // heartbeats
  // A GRAFT this soon after we pruned the peer counts as a flood and renews the back-off.
  Duration graft_flood_threshold = 10s;
  // A peer answering an IHAVE-prompted IWANT later than this has broken its promise.
  Duration iwant_followup_time = 3s;
  Duration published_message_ids_cache_time = 10s;
  std::size_t max_ihave_length = 5000, max_ihave_messages = 10;
  std::size_t opportunistic_graft_ticks = 60, opportunistic_graft_peers = 2;
  std::size_t check_explicit_peers_ticks = 300;
  std::size_t prune_peers = 0;  // peer exchange on PRUNE: we announce none
  // On: received messages wait for report_message_validation_result before forwarding.
  bool validate_messages = false;
  // Our own messages coming back from the network are delivered when on.
  bool allow_self_origin = false;
  std::size_t gossip_retransmission = 3;
  // Bounds that keep a misbehaving peer from growing our memory.
  std::size_t max_queued_rpcs_per_peer = 4096;
  // Bytes waiting for one peer's writer; with RPCs up to max_transmit_size the count alone
  // would let a slow peer hold gigabytes.
  std::size_t max_queued_bytes_per_peer = 16 << 20;
  std::size_t max_topics_per_peer = 1024;
  // Longer topics in a peer's subscriptions are ignored, so that its topics cost at most
  // max_topics_per_peer times this.
  std::size_t max_topic_length = 1024;
  // A peer needs one inbound stream per connection; more are refused, since each one can
  // hold a buffer of max_transmit_size that the peer announced and never fills.
  std::size_t max_inbound_streams_per_peer = 8;
  std::size_t max_seen_ids = 1 << 20;
  std::size_t max_cached_messages = 1 << 16;
  std::size_t max_pending_validation = 8192;
  std::size_t max_promises = 65536;

  // Refuses combinations the mesh cannot keep (degrees out of order, more windows gossiped
  // than kept, no heartbeat).
  std::expected<void, std::string> validate() const;
};

namespace event {
struct Message {
  PeerId propagation_source;
  MessageId message_id;
  gossipsub::Message message;
};
struct Subscribed {
  PeerId peer;
  std::string topic;
};
struct Unsubscribed {
  PeerId peer;
  std::string topic;
};
// The peer refused every gossipsub protocol id.
struct GossipsubNotSupported {
  PeerId peer;
};
}  // namespace event
using Event =
    std::variant<event::Message, event::Subscribed, event::Unsubscribed, event::GossipsubNotSupported>;

struct PublishError {
  enum class Kind { duplicate, insufficient_peers, message_too_large } kind;
  // "Duplicate", "InsufficientPeers", "MessageTooLarge".
  std::string text() const;
};

struct SubscriptionError {
  std::string message;
  const std::string& text() const { return message; }
};

enum class Acceptance { accept, reject, ignore };

}  // namespace qb::p2p::gossipsub
