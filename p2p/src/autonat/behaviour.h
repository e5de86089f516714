// AutoNAT v1, client and server. As a client it asks connected peers, on a schedule, to
// dial this node back at the addresses it believes are its own, and folds their answers
// into a NAT status with a confidence; as a server it dials a client back on a fresh
// connection, only at the client's observed IP, within rate limits, and answers with the
// outcome. Owned by the swarm's strand, with times from the swarm's clock; stop() ends it.
#pragma once

#include <deque>
#include <map>

#include "p2p/src/autonat/events.h"
#include "p2p/src/autonat/messages.h"
#include "p2p/src/autonat/nat_status.h"
#include "p2p/src/core/event_queue.h"
#include "p2p/src/swarm/swarm.h"

namespace qb::p2p::autonat {

class Behaviour final : public p2p::Behaviour, public std::enable_shared_from_this<Behaviour> {
 public:
  Behaviour(asio::any_io_executor strand, Config config);
  ~Behaviour() override;

  // Starts the probe schedule: the first probe one boot delay after this call.
  void attach(Swarm& swarm) override;
  std::vector<std::string> inbound_protocols() const override { return {config_.protocol}; }
  void on_inbound_stream(const ConnectionInfo& c, std::unique_ptr<io::ByteStream> s,
                         const std::string& p) override;
  void on_connection_established(const ConnectionInfo& c) override;
  void on_dial_failure(const std::optional<PeerId>& peer, ConnectionId id, const DialError& e) override;
  void on_new_external_addr_candidate(const Multiaddr& addr) override;

  const NatStatus& nat_status() const { return tracker_.status(); }
  int confidence() const { return tracker_.confidence(); }
  // When the next probe is due; none before attach, while a probe runs and after stop.
  std::optional<TimePoint> next_probe() const { return next_probe_; }

  // Ends the schedule and every probe and dial-back in progress; no events follow.
  void stop();

  Task<Event> next_event() { return events_.next(); }
  std::optional<Event> try_next_event() { return events_.try_next(); }
  const Config& config() const { return config_; }

 private:
  struct DialBack;
  Task<void> probe_loop();
  Task<void> probe_once();
  Task<std::expected<DialResponse, std::string>> ask(ConnectionId id, std::vector<Multiaddr> addrs);
  std::optional<std::pair<PeerId, ConnectionId>> pick_server();
  std::vector<Multiaddr> probe_addresses() const;

  Task<void> serve(ConnectionInfo c, std::unique_ptr<io::ByteStream> s);
  Task<DialResponse> answer(const ConnectionInfo& c, const Bytes& request);
  // The outcome of the dial-back `id`, within the dial-back timeout.
  Task<std::expected<Multiaddr, std::string>> dial_back(ConnectionId id, std::shared_ptr<DialBack> d);
  Task<void> until_stopped();
  bool alive() const { return !stopped_ && !swarm_alive_.expired(); }

  Config config_;
  asio::any_io_executor strand_;
  EventQueue<Event> events_;
  Notify stop_;
  bool stopped_ = false;
  std::weak_ptr<Swarm> swarm_alive_;

  NatTracker tracker_;
  ServerPicker picker_;
  std::optional<TimePoint> next_probe_;
  std::deque<Multiaddr> candidates_;  // newest first

  ServerLimiter limiter_;
  std::size_t serving_ = 0;
  // Dial-backs the swarm is still running, by connection id; a timed-out one stays here,
  // abandoned, until the swarm reports its end, and its connection is then closed.
  std::map<ConnectionId, std::shared_ptr<DialBack>> dial_backs_;
};

}  // namespace qb::p2p::autonat
