// The swarm: owns the transport's listeners, every connection (raw ones upgraded to Noise +
// Yamux, already multiplexed ones such as QUIC taken as they come), dialing with a per-dial
// concurrency limit, connection limits, the idle timeout, inbound stream negotiation by
// protocol id, and the stream of swarm events. Owned by one task and used only on its
// strand, which every connection of the swarm shares.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/src/clock.h"
#include "p2p/src/core/event_queue.h"
#include "p2p/src/swarm/behaviour.h"
#include "p2p/src/transport/upgrade.h"

namespace qb::p2p {

struct ConnectionLimits {
  std::optional<std::size_t> max_pending_incoming, max_pending_outgoing;
  std::optional<std::size_t> max_established_incoming, max_established_outgoing;
  std::optional<std::size_t> max_established_per_peer, max_established_total;
};

struct SwarmConfig {
  Duration idle_connection_timeout = 600s;
  std::size_t dial_concurrency = 3;
  Duration upgrade_timeout = 10s;
  Duration stream_negotiation_timeout = 10s;
  std::size_t max_negotiating_inbound_streams = 128;
  ConnectionLimits limits;
  UpgradeConfig upgrade;
  Clock* clock = &Clock::real();
};

enum class PeerCondition { disconnected, not_dialing, disconnected_and_not_dialing, always };

struct DialOpts {
  std::optional<PeerId> peer;
  std::vector<Multiaddr> addresses;
  PeerCondition condition = PeerCondition::disconnected_and_not_dialing;
  bool extend_addresses_through_behaviour = false;
  PortUse port_use = PortUse::fresh;
  // Upgrade the dialed connection as the listening side: in a hole punch's simultaneous
  // open both ends dial, and the punch protocol says who takes which role.
  bool upgrade_as_listener = false;
};

struct StreamError {
  enum class Kind { connection_closed, unsupported_protocols, io } kind;
  std::string message;
  const std::string& text() const { return message; }
};

struct OpenedStream {
  std::unique_ptr<io::ByteStream> stream;
  std::string protocol;
};

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  static std::shared_ptr<Swarm> create(asio::any_io_executor strand, Keypair identity,
                                       std::shared_ptr<Transport> transport, SwarmConfig config);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer_id() const { return local_peer_id_; }
  const Keypair& identity() const { return identity_; }
  asio::any_io_executor executor() const { return strand_; }
  Clock& clock() const { return *config_.clock; }

  // Behaviours see swarm events in the order they were added.
  void add_behaviour(std::shared_ptr<Behaviour> b);
  // Every inbound protocol id some behaviour serves, sorted.
  std::vector<std::string> supported_protocols() const;

  std::expected<ListenerId, TransportError> listen_on(const Multiaddr& addr);
  bool remove_listener(ListenerId id);
  std::vector<Multiaddr> listen_addresses() const;

  // Starts a dial; its outcome arrives as ConnectionEstablished or OutgoingConnectionError.
  // Refused at once: own peer id, false condition, no addresses, pending limit.
  std::expected<ConnectionId, DialError> dial(DialOpts opts);
  // Closes every connection to the peer; false when there was none.
  bool disconnect_peer_id(const PeerId& peer);
  bool close_connection(ConnectionId id);
  bool is_connected(const PeerId& peer) const;
  std::vector<PeerId> connected_peers() const;
  std::vector<ConnectionId> connections_of(const PeerId& peer) const;
  // The connection new streams to `peer` should use: the newest direct one, else the newest
  // relayed one; none without a connection. An older connection may belong to a process of
  // the peer that has since died or restarted and not be closed yet.
  std::optional<ConnectionId> preferred_connection(const PeerId& peer) const;
  const ConnectionInfo* connection(ConnectionId id) const;

  void add_external_address(const Multiaddr& addr);
  void remove_external_address(const Multiaddr& addr);
  const std::vector<Multiaddr>& external_addresses() const { return external_; }
  // Reported by behaviours (identify's observed address).
  void report_external_candidate(const Multiaddr& addr);
  // Reported by behaviours (identify's listen addresses of a peer).
  void report_peer_addresses(const PeerId& peer, const std::vector<Multiaddr>& addrs);
  // One datagram to `addr` from our listening socket, for a hole punch; false when no
  // transport can send one there.
  bool send_hole_punch(const Multiaddr& addr, ByteSpan payload) {
    return !shut_down_ && transport_->send_hole_punch(addr, payload);
  }

  // Opens an outbound stream on a connection and agrees on one of `protocols`.
  Task<std::expected<OpenedStream, StreamError>> open_stream(ConnectionId id,
                                                             std::vector<std::string> protocols);

  // The next swarm event.
  Task<SwarmEvent> next_event() { return events_.next(); }
  std::optional<SwarmEvent> try_next_event() { return events_.try_next(); }

  // Closes listeners and connections; the swarm stays usable for inspection.
  void shutdown();

 private:
  struct Connection;
  struct PendingDial;
  Swarm(asio::any_io_executor strand, Keypair identity, std::shared_ptr<Transport> transport,
        SwarmConfig config);
  void on_transport_event(ListenerId id, TransportEvent ev);
  Task<void> run_inbound(ConnectionId id, TransportConnection conn, Multiaddr local, Multiaddr send_back);
  // The muxer of a transport's connection: raw streams go through the upgrade first.
  Task<Result<std::shared_ptr<StreamMuxer>>> secure(TransportConnection conn, const Multiaddr& addr,
                                                    bool dialer);
  Task<void> run_dial(std::shared_ptr<PendingDial> dial);
  Task<void> dial_attempt(std::shared_ptr<PendingDial> dial, Multiaddr addr);
  Task<void> run_connection(std::shared_ptr<Connection> c);
  Task<void> watch_idle(std::shared_ptr<Connection> c);
  Task<void> negotiate_inbound(std::shared_ptr<Connection> c, std::unique_ptr<io::ByteStream> s);
  std::optional<std::string> check_established_limits(const PeerId& peer, bool dialer) const;
  void add_connection(ConnectionId id, std::shared_ptr<StreamMuxer> muxer, ConnectedPoint endpoint,
                      TimePoint started);
  std::uint32_t count_of(const PeerId& peer) const;
  void emit(SwarmEvent e) { events_.push(std::move(e)); }
  // A relayed circuit already runs inside the relay connection's encryption, so it skips
  // the pre-shared-key layer.
  const UpgradeConfig& upgrade_for(const Multiaddr& addr) const;

  asio::any_io_executor strand_;
  Keypair identity_;
  PeerId local_peer_id_;
  std::shared_ptr<Transport> transport_;
  SwarmConfig config_;
  UpgradeConfig circuit_upgrade_;
  std::vector<std::shared_ptr<Behaviour>> behaviours_;
  std::map<std::string, Behaviour*> handlers_;
  std::map<ListenerId, std::vector<Multiaddr>> listeners_;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections_;
  std::map<ConnectionId, std::shared_ptr<PendingDial>> pending_dials_;
  std::size_t pending_incoming_ = 0;
  std::vector<Multiaddr> external_;
  std::uint64_t next_id_ = 1;
  EventQueue<SwarmEvent> events_;
  bool shut_down_ = false;
};

}  // namespace qb::p2p
