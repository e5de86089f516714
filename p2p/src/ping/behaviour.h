// Ping: every `interval` each connection sends 32 random bytes on a long-lived stream and
// times the echo; no echo within `timeout` is a failure. Answers the remote's pings. Owned
// by the swarm's strand. Ping streams do not keep an idle connection open.
#pragma once

#include <set>

#include "p2p/src/core/event_queue.h"
#include "p2p/src/swarm/swarm.h"

namespace qb::p2p::ping {

struct Config {
  std::string protocol = "/ipfs/ping/1.0.0";
  Duration interval = 15s;
  Duration timeout = 20s;
};

struct Event {
  PeerId peer;
  ConnectionId connection_id;
  // The round trip, or the failure's text ("Ping timeout", an I/O error, "unsupported").
  std::expected<Duration, std::string> result;
};

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  Behaviour(asio::any_io_executor strand, Config config)
      : config_(std::move(config)), events_(strand), connection_closed_(strand) {}
  std::vector<std::string> inbound_protocols() const override { return {config_.protocol}; }
  void on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                         const std::string& p) override;
  void on_connection_established(const ConnectionInfo& c) override;
  void on_connection_closed(const ConnectionInfo& c, std::uint32_t remaining) override;
  Task<Event> next_event() { return events_.next(); }
  std::optional<Event> try_next_event() { return events_.try_next(); }

 private:
  Task<void> until_closed(ConnectionId id);
  Task<void> ping_loop(ConnectionInfo c);
  Task<void> echo(std::unique_ptr<io::ByteStream> s);
  Config config_;
  EventQueue<Event> events_;
  std::set<ConnectionId> live_;
  // Wakes the per-connection loops so they end with their connection.
  Notify connection_closed_;
};

}  // namespace qb::p2p::ping
