// mDNS peer discovery on IPv4 multicast: asks for the service name at start and every
// `query_interval`, answers others' queries with this node's IPv4 listen addresses, and
// reports addresses as discovered when first seen and expired when their TTL runs out.
// Owned by the swarm's strand; stop() closes the socket and ends its tasks.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <variant>

#include "p2p/src/core/event_queue.h"
#include "p2p/src/mdns/messages.h"
#include "p2p/src/swarm/swarm.h"

namespace qb::p2p::mdns {

struct Config {
  std::string service_name = "_p2p._udp.local.";
  Duration ttl = 360s;
  Duration query_interval = 300s;
  boost::asio::ip::udp::endpoint group{boost::asio::ip::make_address_v4("224.0.0.251"), 5353};
  Clock* clock = &Clock::real();
};

namespace event {
struct Discovered {
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};
struct Expired {
  std::vector<std::pair<PeerId, Multiaddr>> peers;
};
}  // namespace event
using Event = std::variant<event::Discovered, event::Expired>;
// "Discovered([...])" / "Expired([...])" with peer ids and addresses.
std::string event_text(const Event& e);

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  // Opens and joins the multicast socket; an error when the machine refuses either.
  static Result<std::shared_ptr<Behaviour>> create(asio::any_io_executor strand, PeerId local, Config config);
  void attach(Swarm& swarm) override;
  std::vector<Multiaddr> addresses_of_peer(const PeerId& peer) override { return cache_.addresses_of(peer); }
  Task<Event> next_event() { return events_.next(); }
  std::optional<Event> try_next_event() { return events_.try_next(); }
  // Sends a query now, outside the schedule.
  void query_now();
  void stop();

  Behaviour(asio::any_io_executor strand, PeerId local, Config config);

 private:
  Task<void> receive_loop();
  Task<void> query_loop();
  Task<void> expiry_loop();
  void handle(ByteSpan packet);
  void send(Bytes packet);
  asio::any_io_executor strand_;
  PeerId local_;
  Config config_;
  std::string peer_name_;
  boost::asio::ip::udp::socket socket_;
  EventQueue<Event> events_;
  PeerCache cache_;
  Notify changed_;
  Notify stopping_;
  bool stopped_ = false;
};

}  // namespace qb::p2p::mdns
