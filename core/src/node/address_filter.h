// Which peer addresses the node may dial: never IPv6, loopback only with
// QUILLNODE_ALLOW_LOOPBACK, never unspecified or link-local, and private IPv4 only inside a
// subnet of the machine's own interfaces (the local subnet census, refreshed every 60 s).
// Safe from any thread: the census is one process-wide list behind a reader-writer lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "p2p/src/core/multiaddr.h"

namespace qb::core {

struct LocalSubnet {
  std::uint32_t network = 0;  // host bits cleared, host byte order
  std::uint32_t mask = 0;
  auto operator<=>(const LocalSubnet&) const = default;
};

// One IPv4 address of a machine interface, as the platform reports it.
struct InterfaceAddress {
  std::uint32_t ipv4 = 0;  // host byte order
  int prefix_length = 0;
  bool counts = true;  // has a hardware address, a link speed and a connected medium
};

// The machine's interface addresses; installed by the platform layer at start-up.
using InterfaceSource = std::function<std::vector<InterfaceAddress>()>;
void set_interface_source(InterfaceSource source);

bool is_acceptable_peer_addr(const p2p::Multiaddr& addr);

// Recomputes the census from the interface source; logs only when it changed.
void local_subnet_census();
// The census computed from `addrs` (sorted, without duplicates).
std::vector<LocalSubnet> census_of(const std::vector<InterfaceAddress>& addrs);
std::vector<LocalSubnet> local_subnets();
// Replaces the census directly (tests).
void set_local_subnets(std::vector<LocalSubnet> subnets);

// Starts the 60-second census refresher on `ex` the first time it is called.
void ensure_census_refresher(asio::any_io_executor ex, Clock& clock = Clock::real());
Task<void> run_census_refresher(Clock& clock);

}  // namespace qb::core

#include "p2p/src/swarm/transport.h"

namespace qb::core {

// Wraps a dialing transport so that every dial first passes is_acceptable_peer_addr;
// listening goes straight through. Used on the swarm's strand like the transport it wraps.
class AddressFilterTransport final : public p2p::Transport {
 public:
  explicit AddressFilterTransport(std::shared_ptr<p2p::Transport> inner) : inner_(std::move(inner)) {}
  std::expected<void, p2p::TransportError> listen(p2p::ListenerId id, const p2p::Multiaddr& addr,
                                                  ListenerSink sink) override {
    return inner_->listen(id, addr, std::move(sink));
  }
  bool remove_listener(p2p::ListenerId id) override { return inner_->remove_listener(id); }
  Task<p2p::DialResult> dial(const p2p::Multiaddr& addr, p2p::PortUse port_use) override;
  bool send_hole_punch(const p2p::Multiaddr& addr, ByteSpan payload) override {
    return is_acceptable_peer_addr(addr) && inner_->send_hole_punch(addr, payload);
  }

 private:
  std::shared_ptr<p2p::Transport> inner_;
};

}  // namespace qb::core
