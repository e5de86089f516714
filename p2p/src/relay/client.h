// Circuit Relay v2 client: a behaviour that keeps reservations on relays (renewed before
// they expire) and answers the relay's stop requests, and the transport in front of the
// node's own transport that listens on "/p2p-circuit" addresses through a reservation and
// dials through a relay. The swarm upgrades the circuit streams like any raw connection.
// Both halves are owned by the swarm's strand.
#pragma once

#include <map>
#include <set>
#include <variant>

#include "p2p/src/core/event_queue.h"
#include "p2p/src/relay/messages.h"
#include "p2p/src/swarm/swarm.h"

namespace qb::p2p::relay {

struct ClientConfig {
  std::string hop_protocol = "/libp2p/circuit/relay/0.2.0/hop";
  std::string stop_protocol = "/libp2p/circuit/relay/0.2.0/stop";
  // Bound on reaching the relay and on each hop or stop exchange.
  Duration handshake_timeout = 30s;
};

namespace client_event {
struct ReservationReqAccepted {
  PeerId relay_peer_id;
  bool renewal;
  std::optional<Limit> limit;
};
struct ReservationReqFailed {
  PeerId relay_peer_id;
  bool renewal;
  std::string error;
};
struct OutboundCircuitEstablished {
  PeerId relay_peer_id;
  std::optional<Limit> limit;
};
struct OutboundCircuitReqFailed {
  PeerId relay_peer_id;
  std::string error;
};
struct InboundCircuitEstablished {
  PeerId src_peer_id;
  std::optional<Limit> limit;
};
}  // namespace client_event

using ClientEvent =
    std::variant<client_event::ReservationReqAccepted, client_event::ReservationReqFailed,
                 client_event::OutboundCircuitEstablished, client_event::OutboundCircuitReqFailed,
                 client_event::InboundCircuitEstablished>;

// The event's debug form, "ReservationReqAccepted { relay_peer_id: 12D3..., renewal: false,
// limit: ... }", whose leading name the network task recognises.
std::string to_string(const ClientEvent& e);

class Client final : public p2p::Behaviour, public std::enable_shared_from_this<Client> {
 public:
  Client(asio::any_io_executor strand, ClientConfig config);
  void attach(Swarm& swarm) override {
    p2p::Behaviour::attach(swarm);
    owning_swarm_ = swarm.weak_from_this();
    swarm_shared_ = !owning_swarm_.expired();
  }
  std::vector<std::string> inbound_protocols() const override { return {config_.stop_protocol}; }
  void on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                         const std::string& p) override;
  void on_connection_established(const ConnectionInfo& c) override;
  void on_connection_closed(const ConnectionInfo& c, std::uint32_t remaining) override;
  void on_dial_failure(const std::optional<PeerId>& peer, ConnectionId id, const DialError& e) override;
  // A connection holding a reservation that some listener still wants stays open when idle.
  bool keep_alive(const ConnectionInfo& c) const override;
  Task<ClientEvent> next_event() { return events_.next(); }
  std::optional<ClientEvent> try_next_event() { return events_.try_next(); }

 private:
  friend class ClientTransport;
  // A dial towards a relay can outlive a swarm that is shut down and destroyed meanwhile.
  bool swarm_gone() const { return swarm_shared_ && owning_swarm_.expired(); }
  std::weak_ptr<Swarm> owning_swarm_;
  bool swarm_shared_ = false;
  struct Listener {
    PeerId relay;
    Multiaddr relay_addr;  // ends with /p2p/<relay>
    Transport::ListenerSink sink;
    std::optional<ConnectionId> connection;  // holding the reservation
    bool reserving = false, announced = false;
    std::uint64_t generation = 0;  // renewals of a replaced reservation stop
  };
  std::expected<void, TransportError> listen(ListenerId id, const Multiaddr& addr,
                                             Transport::ListenerSink sink);
  bool remove_listener(ListenerId id);
  Task<std::expected<std::unique_ptr<io::ByteStream>, TransportError>> dial(Multiaddr addr);
  Task<std::optional<ConnectionId>> connection_to(PeerId relay, Multiaddr relay_addr);
  Task<void> reserve(ListenerId id, ConnectionId conn, bool renewal);
  Task<void> renew_after(ListenerId id, std::uint64_t generation, Duration wait);
  Task<void> handle_stop(ConnectionInfo c, std::unique_ptr<io::ByteStream> s);
  void close_listener(ListenerId id, std::optional<std::string> error);

  ClientConfig config_;
  EventQueue<ClientEvent> events_;
  std::map<ListenerId, Listener> listeners_;
  // Our dials to relays still waited for, and those of them that failed.
  std::set<ConnectionId> dialing_relays_, failed_dials_;
  Notify changed_;
};

// The transport the swarm owns: "/p2p-circuit" addresses go to the relay client, every
// other address to `inner`.
class ClientTransport final : public Transport {
 public:
  ClientTransport(std::shared_ptr<Client> client, std::shared_ptr<Transport> inner)
      : client_(std::move(client)), inner_(std::move(inner)) {}
  std::expected<void, TransportError> listen(ListenerId id, const Multiaddr& addr,
                                             ListenerSink sink) override;
  bool remove_listener(ListenerId id) override;
  Task<DialResult> dial(const Multiaddr& addr, PortUse port_use) override;
  bool send_hole_punch(const Multiaddr& addr, ByteSpan payload) override {
    return !addr.contains(Protocol::p2p_circuit) && inner_->send_hole_punch(addr, payload);
  }

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<Transport> inner_;
};

}  // namespace qb::p2p::relay
