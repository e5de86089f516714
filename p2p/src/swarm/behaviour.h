// What a protocol behaviour offers the swarm: the inbound protocol ids it serves, and
// reactions to connections, streams, dial failures and addresses. Every call comes on the
// swarm's strand; a behaviour keeps its own typed event queue for the network task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/src/byte_stream.h"
#include "p2p/src/swarm/events.h"

namespace qb::p2p {

class Swarm;

struct ConnectionInfo {
  ConnectionId id;
  PeerId peer;
  ConnectedPoint endpoint;
};

class Behaviour {
 public:
  virtual ~Behaviour() = default;
  // Called once when added to the swarm; the swarm outlives the behaviour's use of it.
  virtual void attach(Swarm& swarm) { swarm_ = &swarm; }
  virtual std::vector<std::string> inbound_protocols() const { return {}; }
  virtual void on_inbound_stream(const ConnectionInfo&, std::unique_ptr<io::ByteStream>, const std::string&) {
  }
  virtual void on_connection_established(const ConnectionInfo&) {}
  virtual void on_connection_closed(const ConnectionInfo&, std::uint32_t /*remaining*/) {}
  virtual void on_dial_failure(const std::optional<PeerId>&, ConnectionId, const DialError&) {}
  virtual void on_new_listen_addr(const Multiaddr&) {}
  virtual void on_external_addr_confirmed(const Multiaddr&) {}
  // True while the behaviour needs the connection even without open streams (a relay
  // reservation, a live circuit); the idle timeout then leaves it open.
  virtual bool keep_alive(const ConnectionInfo&) const { return false; }
  // An address some peer says it sees us at (identify's observed address).
  virtual void on_new_external_addr_candidate(const Multiaddr&) {}
  // The addresses a peer says it listens on (identify's listen addresses).
  virtual void on_new_peer_addresses(const PeerId&, const std::vector<Multiaddr>&) {}
  // Extra addresses to try when a dial by peer id lets behaviours add some.
  virtual std::vector<Multiaddr> addresses_of_peer(const PeerId&) { return {}; }

 protected:
  // True once the swarm this behaviour was added to has been destroyed: a stream's task that
  // outlives the swarm (a test tearing nodes down) must not touch it any more.
  bool swarm_gone() const { return lifetime_bound_ && swarm_lifetime_.expired(); }

  Swarm* swarm_ = nullptr;

 private:
  friend class Swarm;
  std::weak_ptr<Swarm> swarm_lifetime_;
  bool lifetime_bound_ = false;
};

}  // namespace qb::p2p
