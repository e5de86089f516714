// Circuit Relay v2 server: answers hop requests, keeps reservations with their expiry,
// opens the stop stream to a reserved target and splices the two streams into a circuit
// within the configured limits. Owned by the swarm's strand.
#pragma once

#include <map>
#include <set>
#include <variant>

#include "p2p/src/core/event_queue.h"
#include "p2p/src/relay/messages.h"
#include "p2p/src/swarm/swarm.h"

namespace qb::p2p::relay {

struct ServerConfig {
  std::string hop_protocol = "/libp2p/circuit/relay/0.2.0/hop";
  std::string stop_protocol = "/libp2p/circuit/relay/0.2.0/stop";
  Duration reservation_duration = 24h;
  Duration circuit_duration = 24h;
  std::size_t max_reservations = 100'000;
  std::size_t max_reservations_per_peer = 100;
  std::size_t max_circuits = 100'000;
  std::size_t max_circuits_per_peer = 100;
  // Bytes each way a circuit may carry; none means unlimited.
  std::optional<std::uint64_t> max_circuit_bytes;
  // Bound on reading a request and on the target's answer to the stop request.
  Duration handshake_timeout = 30s;
};

namespace server_event {
struct ReservationReqAccepted {
  PeerId src_peer_id;
  bool renewed;
};
struct ReservationReqDenied {
  PeerId src_peer_id;
  Status status;
};
struct ReservationTimedOut {
  PeerId src_peer_id;
};
struct CircuitReqAccepted {
  PeerId src_peer_id, dst_peer_id;
};
struct CircuitReqDenied {
  PeerId src_peer_id;
  std::optional<PeerId> dst_peer_id;
  Status status;
};
struct CircuitClosed {
  PeerId src_peer_id, dst_peer_id;
  std::optional<std::string> error;
};
}  // namespace server_event

using ServerEvent = std::variant<server_event::ReservationReqAccepted, server_event::ReservationReqDenied,
                                 server_event::ReservationTimedOut, server_event::CircuitReqAccepted,
                                 server_event::CircuitReqDenied, server_event::CircuitClosed>;

// The event's debug form, "ReservationReqAccepted { src_peer_id: 12D3..., renewed: false }".
std::string to_string(const ServerEvent& e);

class Server final : public p2p::Behaviour, public std::enable_shared_from_this<Server> {
 public:
  Server(asio::any_io_executor strand, ServerConfig config) : config_(std::move(config)), events_(strand) {}
  std::vector<std::string> inbound_protocols() const override { return {config_.hop_protocol}; }
  void on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                         const std::string& p) override;
  void on_connection_closed(const ConnectionInfo& c, std::uint32_t remaining) override;
  // Connections holding an unexpired reservation or carrying a circuit stay open when idle.
  bool keep_alive(const ConnectionInfo& c) const override;
  Task<ServerEvent> next_event() { return events_.next(); }
  std::optional<ServerEvent> try_next_event() { return events_.try_next(); }

  std::size_t reservation_count() const { return reservation_total_; }
  std::size_t circuit_count() const { return circuits_.size(); }

 private:
  struct Reservation {
    ConnectionId connection;
    TimePoint expires;
  };
  struct Circuit {
    PeerId src, dst;
    ConnectionId src_connection, dst_connection;
  };
  Task<void> handle_hop(ConnectionInfo c, std::unique_ptr<io::ByteStream> s);
  Task<void> reserve(const ConnectionInfo& c, io::ByteStream& s);
  Task<void> connect(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s, const HopMessage& req);
  Task<void> splice(std::uint64_t circuit, std::unique_ptr<io::ByteStream> a,
                    std::unique_ptr<io::ByteStream> b);
  void drop_expired();
  std::optional<ConnectionId> reservation_of(const PeerId& peer);
  std::size_t circuits_of(const PeerId& peer) const;
  std::vector<Multiaddr> relay_addresses() const;
  Limit circuit_limit() const;

  ServerConfig config_;
  EventQueue<ServerEvent> events_;
  std::map<PeerId, std::vector<Reservation>> reservations_;
  std::size_t reservation_total_ = 0;
  std::map<std::uint64_t, Circuit> circuits_;
  std::uint64_t next_circuit_ = 1;
};

}  // namespace qb::p2p::relay
