// The scenes the NAT tests share: a relay and a public peer on the public segment, and the
// peers "a" and "b" each in a private network of its own behind a NAT of a chosen kind;
// with the few steps every test takes (reservations, dials, a data exchange). Used from the
// test thread.
#pragma once

#include <gtest/gtest.h>

#include "net/tcp/netns_tests/lab_peer.h"

namespace qb::net::lab {

struct World {
  std::unique_ptr<NatLab> lab;
  std::unique_ptr<LabPeer> relay, a, b;

  const Router& nat_of(const LabPeer& p) const { return *lab->router_of(p.name()); }
};

struct WorldOptions {
  NatKind nat_a = NatKind::endpoint_independent, nat_b = NatKind::endpoint_independent;
  // Adjusts each node's settings before it starts (e.g. to add behaviours' settings).
  std::function<void(const std::string& name, PeerConfig&)> configure;
};

// The lab with the relay, "a" and "b" running; the public host "server" has no node unless
// a test starts one. Fails the test (and returns none) when something could not start.
std::optional<World> make_world(const WorldOptions& options = {});

// The lab's public segment is documentation space, which the real rule calls not global;
// here it counts as the internet it stands for.
bool lab_global(const boost::asio::ip::address& ip);

// The relay's circuit listen address "<relay>/p2p/<relay id>/p2p-circuit".
p2p::Multiaddr circuit_listen_address(const LabPeer& relay);
// "<relay>/p2p/<relay id>/p2p-circuit/p2p/<target id>".
p2p::Multiaddr circuit_address(const LabPeer& relay, const LabPeer& target);

// Reserves a slot for `peer` on `relay`; true once the relay accepted.
bool reserve(LabPeer& peer, const LabPeer& relay);

// The outcome of one dial: the connection, or the dial error's text.
using DialOutcome = std::expected<p2p::ConnectionId, std::string>;
DialOutcome dial(LabPeer& from, p2p::DialOpts opts, Duration limit = 45s);
// The same, started on `from`'s thread; settle it with LabPeer::settle(f, limit + 5s).
std::future<std::optional<DialOutcome>> start_dial(LabPeer& from, p2p::DialOpts opts, Duration limit = 45s);

// `from` opens a stream of kExchangeProtocol on `connection` and sends a greeting; `to`
// answers with its own; both check what they read. True when both directions arrived.
bool exchange(LabPeer& from, p2p::ConnectionId connection, LabPeer& to);

}  // namespace qb::net::lab
