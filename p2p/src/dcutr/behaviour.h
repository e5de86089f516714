// DCUtR: turns a relayed connection into a direct one. On a connection that reached us
// through a relay we first wait for the remote's announced addresses (identify); when some
// are public we simply dial them. Otherwise, or when that fails, we start the hole punch
// (CONNECT with our addresses, the relay round trip measured, SYNC, then after half that
// round trip our TCP dials and, towards QUIC addresses, random datagrams from our listening
// socket, up to `max_attempts` times); the peer that dialed through the relay answers and
// dials at once on SYNC. For TCP simultaneous open the dialing peer of the relayed
// connection takes the dialer's role of the upgrade, we the listener's; over QUIC its dial
// becomes our inbound connection. A direct connection, whoever's dial made it, ends the
// upgrade on both peers; the relayed connection is then closed after a grace period.
// Owned by the swarm's strand.
#pragma once

#include <expected>
#include <map>
#include <random>
#include <set>
#include <string>

#include "p2p/src/autonat/nat_status.h"

#include "p2p/src/core/event_queue.h"
#include "p2p/src/dcutr/messages.h"
#include "p2p/src/swarm/swarm.h"

namespace qb::p2p::dcutr {

struct Config {
  std::string protocol = "/libp2p/dcutr";
  // Hole punches per relayed connection before the upgrade is given up.
  std::size_t max_attempts = 3;
  // Bound on each message the remote owes us.
  Duration exchange_timeout = 10s;
  // How long one attempt waits for a direct connection after its dials started.
  Duration dial_timeout = 15s;
  // After our dial failed, how long the remote's dial still has to finish.
  Duration failed_dial_grace = 1s;
  // After a successful upgrade the relayed connection closes this much later; none keeps it.
  std::optional<Duration> relayed_close_grace = 10s;
  // How long we wait for the remote's announced addresses before punching without them.
  Duration identify_wait = 5s;
  // Which announced addresses are public enough for a plain dial; tests widen it.
  autonat::GlobalIpRule is_global = autonat::is_global_ip;
  // Spacing of the datagrams that open our NAT towards the remote's QUIC addresses, drawn
  // anew between these bounds each time.
  Duration punch_interval_min = 10ms;
  Duration punch_interval_max = 200ms;
};

struct Error {
  enum class Kind {
    attempts_exceeded,     // every hole punch failed
    no_direct_connection,  // the remote announced no address to dial
    unsupported,           // the remote does not speak the protocol
    protocol,              // a malformed or unexpected message
    timeout,               // the remote did not answer in time
    io,                    // the stream or the relayed connection failed
  } kind;
  std::size_t attempts = 0;
  std::string detail;
};

// The outcome of one upgrade, on both peers: the direct connection, or why there is none.
struct Event {
  PeerId remote_peer_id;
  std::expected<ConnectionId, Error> result;
};

// "Event { remote_peer_id: 12D3..., result: Ok(ConnectionId(7)) }" or
// "Event { remote_peer_id: 12D3..., result: Err(Error { inner: AttemptsExceeded(3) }) }";
// the other errors read NoDirectConnection, Unsupported, Protocol("..."), Timeout, Io("...").
std::string to_string(const Event& e);

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  Behaviour(asio::any_io_executor strand, Config config);
  std::vector<std::string> inbound_protocols() const override { return {config_.protocol}; }
  void on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                         const std::string& p) override;
  void on_connection_established(const ConnectionInfo& c) override;
  void on_connection_closed(const ConnectionInfo& c, std::uint32_t remaining) override;
  void on_dial_failure(const std::optional<PeerId>& peer, ConnectionId id, const DialError& e) override;
  void on_new_peer_addresses(const PeerId& peer, const std::vector<Multiaddr>& addrs) override;

  Task<Event> next_event() { return events_.next(); }
  std::optional<Event> try_next_event() { return events_.try_next(); }

 private:
  enum class Punch { direct, failed };
  Task<void> initiate(ConnectionInfo relayed);
  Task<void> respond(ConnectionInfo relayed, std::unique_ptr<io::ByteStream> s);
  // Dials `addrs` and waits for any direct connection to the peer (ours or the remote's).
  // As the listener of the punch, QUIC addresses get datagrams instead of dials: the
  // remote's dial then gets through the mapping they open.
  Task<Punch> punch(const PeerId& peer, std::vector<Multiaddr> addrs, bool as_listener);
  // The remote's public announced addresses, once identify told them or the wait ran out.
  Task<std::vector<Multiaddr>> public_addresses(const PeerId& peer, ConnectionId relayed);
  Task<void> spray(std::vector<Multiaddr> quic);
  std::vector<Multiaddr> own_addresses() const;
  std::optional<ConnectionId> direct_connection(const PeerId& peer) const;
  bool first_outcome(ConnectionId relayed);
  void succeed(const ConnectionInfo& relayed, ConnectionId direct);
  void fail(const ConnectionInfo& relayed, Error e);

  Config config_;
  EventQueue<Event> events_;
  Notify changed_;
  // Our punch dials still running, and those of them that failed.
  std::set<ConnectionId> punching_, failed_dials_;
  // Per live relayed connection: the punches the remote led, and whether the upgrade ended.
  std::map<ConnectionId, std::size_t> answered_;
  std::set<ConnectionId> done_;
  // What each connected peer announced it listens on.
  std::map<PeerId, std::vector<Multiaddr>> announced_;
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace qb::p2p::dcutr
