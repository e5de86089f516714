// Gossipsub v1.1: topic subscriptions, a mesh of peers per topic kept between its degrees by
// GRAFT and PRUNE with back-off, fanout for topics we publish to without subscribing, IHAVE
// and IWANT gossip from the message cache, flood publishing, and signed messages checked by
// the validation mode. Per peer it keeps one outbound stream (a queue and its writer) and
// reads every inbound stream. Owned by the swarm's strand, like the swarm itself.
#pragma once

#include <map>
#include <memory>
#include <set>

#include "p2p/src/core/event_queue.h"
#include "p2p/src/gossipsub/caches.h"
#include "p2p/src/gossipsub/config.h"
#include "p2p/src/swarm/swarm.h"

namespace qb::p2p::gossipsub {

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  // Fails when the settings do not hold together (Config::validate's text).
  static std::expected<std::shared_ptr<Behaviour>, std::string> create(asio::any_io_executor strand,
                                                                       Config config);
  Behaviour(asio::any_io_executor strand, Config config);
  Behaviour(const Behaviour&) = delete;
  Behaviour& operator=(const Behaviour&) = delete;

  void attach(Swarm& swarm) override;
  std::vector<std::string> inbound_protocols() const override { return config_.protocols; }
  void on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                         const std::string& p) override;
  void on_connection_established(const ConnectionInfo& c) override;
  void on_connection_closed(const ConnectionInfo& c, std::uint32_t remaining) override;

  // The id of the published message. Duplicate while the same id is in the seen cache;
  // InsufficientPeers when no peer would receive it (nothing is remembered then);
  // MessageTooLarge when its RPC exceeds max_transmit_size.
  std::expected<MessageId, PublishError> publish(const std::string& topic, ByteSpan data);
  // True when newly subscribed, false when already; an empty topic is refused.
  std::expected<bool, SubscriptionError> subscribe(const std::string& topic);
  // False when we were not subscribed.
  bool unsubscribe(const std::string& topic);
  // With validate_messages on: the verdict on a message delivered earlier. Accepted ones are
  // forwarded; false when the id is no longer waiting.
  bool report_message_validation_result(const MessageId& id, Acceptance acceptance);

  // Explicit peers are always sent our messages, never meshed, and redialled when lost.
  void add_explicit_peer(const PeerId& peer);
  void remove_explicit_peer(const PeerId& peer);

  std::vector<PeerId> mesh_peers(const std::string& topic) const;
  std::vector<PeerId> peers_of_topic(const std::string& topic) const;
  std::vector<std::string> topics() const { return {subscriptions_.begin(), subscriptions_.end()}; }
  // Messages dropped because they failed validation.
  std::uint64_t invalid_messages() const { return invalid_messages_; }
  std::uint64_t heartbeats() const { return heartbeats_; }
  // Bytes of RPCs waiting to be written to the peer.
  std::size_t queued_bytes(const PeerId& peer) const;

  Task<Event> next_event() { return events_.next(); }
  std::optional<Event> try_next_event() { return events_.try_next(); }
  const Config& config() const { return config_; }
  // Ends the heartbeat; call before the strand's context stops.
  void stop();

 private:
  struct Peer;
  Task<void> heartbeat_loop();
  void heartbeat();
  void maintain_mesh(const std::string& topic, std::set<PeerId>& mesh, std::map<PeerId, Control>& out);
  void emit_gossip(std::map<PeerId, Control>& out);
  Task<void> writer(PeerId peer, std::shared_ptr<Peer> state);
  Task<void> reader(PeerId peer, std::shared_ptr<Peer> st, std::unique_ptr<io::ByteStream> s);
  void send(const PeerId& peer, const Rpc& rpc);
  void send_control(std::map<PeerId, Control>& out);
  void handle_rpc(const PeerId& from, Rpc rpc);
  void handle_subscription(const PeerId& from, const SubOpts& s);
  void handle_message(const PeerId& from, RawMessage m);
  void handle_ihave(const PeerId& from, const std::vector<IHave>& ihave, Control& reply);
  void handle_iwant(const PeerId& from, const std::vector<IWant>& iwant, Rpc& reply);
  void handle_graft(const PeerId& from, const std::vector<Graft>& graft, Control& reply);
  void handle_prune(const PeerId& from, const std::vector<Prune>& prune);
  void forward(const MessageId& id, const RawMessage& m, const PeerId& propagation_source);
  std::optional<std::string> validate(const RawMessage& m) const;
  MessageId id_of(const RawMessage& m) const;
  Message to_message(const RawMessage& m) const;
  void add_backoff(const std::string& topic, const PeerId& peer, Duration d);
  bool in_backoff(const std::string& topic, const PeerId& peer, Duration slack) const;
  Prune make_prune(const std::string& topic, Duration backoff) const;
  std::vector<PeerId> pick(std::vector<PeerId> candidates, std::size_t n);
  bool is_gossip_peer(const PeerId& p) const;

  Config config_;
  EventQueue<Event> events_;
  Notify stop_;
  bool stopped_ = false;
  std::map<PeerId, std::shared_ptr<Peer>> peers_;
  std::set<std::string> subscriptions_;
  std::map<std::string, std::set<PeerId>> mesh_;
  std::map<std::string, std::set<PeerId>> fanout_;
  std::map<std::string, TimePoint> fanout_last_publish_;
  // topic -> peer -> end of back-off
  std::map<std::string, std::map<PeerId, TimePoint>> backoff_;
  std::set<PeerId> explicit_peers_;
  MessageCache mcache_;
  SeenCache seen_;
  SeenCache published_;
  // Messages waiting for the application's verdict: id -> (message, propagation source).
  std::map<MessageId, std::pair<RawMessage, PeerId>> pending_validation_;
  std::deque<MessageId> pending_order_;
  // IWANT requests still unanswered: id -> peer -> deadline.
  std::map<MessageId, std::map<PeerId, TimePoint>> promises_;
  std::uint64_t next_seqno_;
  std::uint64_t heartbeats_ = 0;
  std::uint64_t invalid_messages_ = 0;
  std::uint64_t rng_state_;
};

}  // namespace qb::p2p::gossipsub
