// The QUIC transport as the swarm drives it: listeners report their addresses (every
// interface address of the family when bound to an unspecified IP, followed as interfaces
// come and go) and hand over incoming connections already authenticated and multiplexed;
// dials yield such connections too, so the swarm skips its own upgrade for them. Dials leave
// from a listening socket whatever the port use asked, so peers see our listening port.
// Created for one swarm and used only on its strand.
#pragma once

#include <map>
#include <memory>
#include <set>

#include "base/src/clock.h"
#include "p2p/src/quic/transport.h"
#include "p2p/src/swarm/transport.h"

namespace qb::p2p {

struct QuicSwarmTransportConfig {
  QuicConfig quic;
  // How often a listener on an unspecified IP re-reads the interface addresses.
  Duration interface_poll = 10s;
  Clock* clock = &Clock::real();
};

class QuicSwarmTransport final : public Transport, public std::enable_shared_from_this<QuicSwarmTransport> {
 public:
  // Fails only when the TLS certificate of `identity` cannot be made.
  static Result<std::shared_ptr<QuicSwarmTransport>> create(asio::any_io_executor strand,
                                                            const Keypair& identity,
                                                            QuicSwarmTransportConfig config = {});
  ~QuicSwarmTransport() override;

  std::expected<void, TransportError> listen(ListenerId id, const Multiaddr& addr,
                                             ListenerSink sink) override;
  bool remove_listener(ListenerId id) override;
  Task<DialResult> dial(const Multiaddr& addr, PortUse port_use) override;
  bool send_hole_punch(const Multiaddr& addr, ByteSpan payload) override {
    return quic_->send_hole_punch(addr, payload);
  }

  struct Listener;

 private:
  QuicSwarmTransport(asio::any_io_executor strand, std::shared_ptr<QuicTransport> quic,
                     QuicSwarmTransportConfig config);
  void on_incoming(ListenerId id, std::shared_ptr<QuicConnection> conn);
  Task<void> watch_interfaces(std::shared_ptr<Listener> l);

  asio::any_io_executor strand_;
  std::shared_ptr<QuicTransport> quic_;
  QuicSwarmTransportConfig config_;
  std::map<ListenerId, std::shared_ptr<Listener>> listeners_;
};

}  // namespace qb::p2p
