// The swarm's own events (connections, dials, listeners, external addresses) and the
// errors they carry, with the display texts the network task logs and matches on. Values.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/clock.h"
#include "p2p/src/core/multiaddr.h"
#include "p2p/src/core/peer_id.h"
#include "p2p/src/swarm/transport.h"

namespace qb::p2p {

// How a connection came about: dialed (the address we dialed) or accepted (the local
// address and the remote's send-back address).
struct ConnectedPoint {
  bool dialer = true;
  Multiaddr address;
  Multiaddr local_addr, send_back_addr;
  const Multiaddr& remote_address() const { return dialer ? address : send_back_addr; }
};

struct DialError {
  enum class Kind {
    local_peer_id,
    no_addresses,
    condition_false,
    aborted,
    wrong_peer_id,
    denied,
    transport
  } kind;
  std::optional<PeerId> obtained;                              // wrong_peer_id
  std::vector<std::pair<Multiaddr, TransportError>> failures;  // transport
  std::string detail;                                          // denied cause, address
  std::string text() const;
};

struct ListenError {
  enum class Kind { aborted, wrong_peer_id, local_peer_id, denied, transport } kind;
  std::string detail;
  std::string text() const;
};

namespace swarm_event {
struct ConnectionEstablished {
  PeerId peer;
  ConnectionId connection_id;
  ConnectedPoint endpoint;
  std::uint32_t num_established;
  Duration established_in;
};
struct ConnectionClosed {
  PeerId peer;
  ConnectionId connection_id;
  ConnectedPoint endpoint;
  std::uint32_t num_established;  // remaining to the peer
  std::optional<std::string> cause;
};
struct IncomingConnection {
  ConnectionId connection_id;
  Multiaddr local_addr, send_back_addr;
};
struct IncomingConnectionError {
  ConnectionId connection_id;
  Multiaddr local_addr, send_back_addr;
  ListenError error;
};
struct OutgoingConnectionError {
  ConnectionId connection_id;
  std::optional<PeerId> peer;
  DialError error;
};
struct NewListenAddr {
  ListenerId listener_id;
  Multiaddr address;
};
struct ExpiredListenAddr {
  ListenerId listener_id;
  Multiaddr address;
};
struct ListenerClosed {
  ListenerId listener_id;
  std::vector<Multiaddr> addresses;
  std::optional<std::string> error;
};
struct ListenerError {
  ListenerId listener_id;
  std::string error;
};
struct Dialing {
  std::optional<PeerId> peer;
  ConnectionId connection_id;
};
struct NewExternalAddrCandidate {
  Multiaddr address;
};
struct ExternalAddrConfirmed {
  Multiaddr address;
};
struct ExternalAddrExpired {
  Multiaddr address;
};
}  // namespace swarm_event

using SwarmEvent =
    std::variant<swarm_event::ConnectionEstablished, swarm_event::ConnectionClosed,
                 swarm_event::IncomingConnection, swarm_event::IncomingConnectionError,
                 swarm_event::OutgoingConnectionError, swarm_event::NewListenAddr,
                 swarm_event::ExpiredListenAddr, swarm_event::ListenerClosed, swarm_event::ListenerError,
                 swarm_event::Dialing, swarm_event::NewExternalAddrCandidate,
                 swarm_event::ExternalAddrConfirmed, swarm_event::ExternalAddrExpired>;

}  // namespace qb::p2p
