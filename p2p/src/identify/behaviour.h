// Identify and identify push: tells every new connection who we are (protocol and agent
// version, listen addresses, protocols, the address we see it at), asks the same of it, and
// repeats that every `interval`. Owned by the swarm's strand, like the swarm itself.
#pragma once

#include <map>
#include <set>

#include "p2p/src/core/event_queue.h"
#include "p2p/src/identify/messages.h"
#include "p2p/src/swarm/swarm.h"

namespace qb::p2p::identify {

struct Config {
  std::string protocol_version;
  std::string agent_version = "quillbeam-p2p/0.1.0";
  std::string protocol = "/ipfs/id/1.0.0";
  std::string push_protocol = "/ipfs/id/push/1.0.0";
  Duration interval = 60s;
  bool push_listen_addr_updates = false;
  std::size_t cache_size = 100;
};

namespace event {
struct Received {
  ConnectionId connection_id;
  PeerId peer;
  Info info;
};
struct Pushed {
  ConnectionId connection_id;
  PeerId peer;
  Info info;
};
struct Sent {
  ConnectionId connection_id;
  PeerId peer;
};
struct Error {
  ConnectionId connection_id;
  PeerId peer;
  std::string error;
};
}  // namespace event
using Event = std::variant<event::Received, event::Pushed, event::Sent, event::Error>;

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  Behaviour(asio::any_io_executor strand, Config config)
      : config_(std::move(config)), events_(strand), connection_closed_(strand) {}
  std::vector<std::string> inbound_protocols() const override {
    return {config_.protocol, config_.push_protocol};
  }
  void on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                         const std::string& p) override;
  void on_connection_established(const ConnectionInfo& c) override;
  void on_connection_closed(const ConnectionInfo& c, std::uint32_t remaining) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override;

  // Sends our information to each connected peer in `peers`; others are skipped.
  void push(const std::vector<PeerId>& peers);
  Task<Event> next_event() { return events_.next(); }
  std::optional<Event> try_next_event() { return events_.try_next(); }
  const Config& config() const { return config_; }

 private:
  Task<void> until_closed(ConnectionId id);
  Task<void> until_remote_end(io::ByteStream& s);
  Info local_info(const ConnectionInfo& c) const;
  Task<void> identify_loop(ConnectionInfo c);
  Task<void> request(ConnectionInfo c);
  Task<void> respond(ConnectionInfo c, std::unique_ptr<io::ByteStream> s);
  Task<void> receive_push(ConnectionInfo c, std::unique_ptr<io::ByteStream> s);
  Task<void> send_push(ConnectionInfo c);
  void remember(const PeerId& peer, const Info& info);

  Config config_;
  EventQueue<Event> events_;
  std::set<ConnectionId> live_;
  // Wakes the per-connection loops so they end with their connection.
  Notify connection_closed_;
  std::map<PeerId, std::vector<Multiaddr>> address_cache_;
  std::deque<PeerId> cache_order_;
};

}  // namespace qb::p2p::identify
