// Peers behind NAT routers in a simulated network: they reach each other only through a
// relay on the public segment, cannot be dialed directly, and learn their NAT's public
// address from identify. Each case runs behind both kinds of NAT where the kind matters.
#include <gtest/gtest.h>

#include "net/tcp/netns_tests/lab_world.h"

namespace qb::net::lab::nat_test {
namespace {

using namespace qb::p2p;
using boost::asio::ip::tcp;

class NatTest : public ::testing::TestWithParam<NatKind> {};

std::string kind_name(const ::testing::TestParamInfo<NatKind>& info) { return nat_kind_name(info.param); }

INSTANTIATE_TEST_SUITE_P(Nat, NatTest, ::testing::Values(NatKind::endpoint_independent, NatKind::symmetric),
                         kind_name);

TEST_P(NatTest, NatedPeersReachEachOtherThroughTheirRelayReservations) {
  auto w = make_world({GetParam(), GetParam(), {}});
  ASSERT_TRUE(w);
  ASSERT_TRUE(reserve(*w->a, *w->relay));
  ASSERT_TRUE(reserve(*w->b, *w->relay));
  EXPECT_EQ(w->relay->on_node([](Node& n) { return n.relay_server->reservation_count(); }), 2u);

  auto relayed = dial(*w->a, DialOpts{w->b->id(), {circuit_address(*w->relay, *w->b)}});
  ASSERT_TRUE(relayed) << relayed.error();
  const PeerId a_id = w->a->id(), b_id = w->b->id();
  // The target sees the circuit as an inbound relayed connection from a.
  EXPECT_TRUE(w->b->until([&](Node& n) { return !n.connections_to(a_id, true).empty(); }, 30s));
  EXPECT_TRUE(exchange(*w->a, *relayed, *w->b));
  // Ping answers travel the circuit too.
  EXPECT_TRUE(w->a->until(
      [&](Node& n) {
        for (const auto& p : n.ping_events)
          if (p.peer == b_id && p.result) return true;
        return false;
      },
      30s));
  EXPECT_TRUE(w->relay->until(
      [&](Node& n) {
        for (const auto* c : Node::of<relay::server_event::CircuitReqAccepted>(n.server_events))
          if (c->src_peer_id == a_id && c->dst_peer_id == b_id) return true;
        return false;
      },
      10s));
  // Nothing but the circuit joins them.
  EXPECT_TRUE(w->a->on_node([&](Node& n) { return n.connections_to(b_id, false).empty(); }));
}

TEST_P(NatTest, NatedPeerCannotBeDialedDirectly) {
  auto w = make_world({GetParam(), GetParam(), {}});
  ASSERT_TRUE(w);
  ASSERT_TRUE(reserve(*w->b, *w->relay));
  const PeerId b_id = w->b->id();
  // Where the relay sees b's connection come from: b's NAT's public address and port.
  auto seen = w->relay->on_node([&](Node& n) -> std::optional<Multiaddr> {
    for (auto id : n.connections_to(b_id, false))
      if (const auto* c = n.swarm->connection(id)) return c->endpoint.remote_address();
    return std::nullopt;
  });
  ASSERT_TRUE(seen);
  auto b_port = tcp_socket_addr(w->b->address())->port();
  const std::string nat_b = w->nat_of(*w->b).public_address;
  struct Case {
    const char* what;
    Multiaddr address;
  };
  const std::vector<Case> cases = {
      {"b's own listen address (private)", w->b->address()},
      {"b's NAT at b's listen port", Multiaddr::ip_tcp(nat_b, b_port)},
      {"b's NAT at the port of b's relay connection", *seen},
  };
  // All at once: the NAT drops what it was not asked for, so each dial ends at its timeout.
  std::vector<std::pair<std::string, std::future<std::optional<DialOutcome>>>> dials;
  for (LabPeer* dialer : {w->relay.get(), w->a.get()}) {
    for (const auto& c : cases) {
      DialOpts opts{b_id, {c.address}};
      opts.condition = PeerCondition::always;
      dials.emplace_back(
          std::string(c.what) + " dialed by " + dialer->name() + " at " + c.address.to_string(),
          start_dial(*dialer, opts));
    }
  }
  for (auto& [what, f] : dials) {
    SCOPED_TRACE(what);
    auto r = LabPeer::settle(std::move(f), 50s).value_or(std::unexpected(std::string("no answer")));
    EXPECT_FALSE(r) << "connected";
    if (!r) {
      EXPECT_NE(r.error().find("Failed to negotiate transport protocol(s)"), std::string::npos) << r.error();
    }
  }
  // b still has only its connection to the relay.
  const PeerId relay_id = w->relay->id();
  EXPECT_TRUE(w->b->on_node([&](Node& n) {
    auto peers = n.swarm->connected_peers();
    return peers.size() == 1 && peers[0] == relay_id;
  }));
}

// The local ports of this host's connections to `remote`.
std::vector<std::uint16_t> local_ports_to(LabPeer& peer, const tcp::endpoint& remote) {
  return peer.on_node([remote](Node&) {
    std::vector<std::uint16_t> ports;
    for (const auto& [local, far] : Node::tcp_connections())
      if (far == remote) ports.push_back(local.port());
    return ports;
  });
}

TEST_P(NatTest, IdentifyReportsTheNatsPublicAddressAsObserved) {
  auto w = make_world({GetParam(), GetParam(), {}});
  ASSERT_TRUE(w);
  auto server = LabPeer::start(w->lab->host("server"), PeerConfig{});
  ASSERT_TRUE(server) << server.error();
  for (LabPeer* p : {w->a.get(), w->b.get()}) {
    SCOPED_TRACE(p->name());
    const std::string nat_ip = w->nat_of(*p).public_address;
    // Two public peers, so the symmetric NAT shows a mapping per destination.
    std::vector<std::uint16_t> observed_ports;
    bool all_preserved = true;
    for (LabPeer* remote : {w->relay.get(), server->get()}) {
      auto d = dial(*p, DialOpts{remote->id(), {remote->address()}});
      ASSERT_TRUE(d) << d.error();
      const PeerId rid = remote->id();
      ASSERT_TRUE(p->until([&](Node& n) { return n.observed_by(rid).has_value(); }, 30s));
      auto observed = p->on_node([&](Node& n) { return *n.observed_by(rid); });
      auto ep = tcp_socket_addr(observed);
      ASSERT_TRUE(ep) << observed.to_string();
      EXPECT_EQ(ep->address().to_string(), nat_ip) << observed.to_string();
      // The remote's own view of the connection agrees with what it told p.
      const PeerId pid = p->id();
      auto remote_view = remote->on_node([&](Node& n) -> std::optional<Multiaddr> {
        for (auto id : n.connections_to(pid, false))
          if (const auto* c = n.swarm->connection(id)) return c->endpoint.remote_address();
        return std::nullopt;
      });
      EXPECT_EQ(remote_view, observed);
      auto locals = local_ports_to(*p, *tcp_socket_addr(remote->address()));
      ASSERT_EQ(locals.size(), 1u);
      all_preserved = all_preserved && locals[0] == ep->port();
      observed_ports.push_back(ep->port());
    }
    if (GetParam() == NatKind::endpoint_independent)
      EXPECT_TRUE(all_preserved) << "plain MASQUERADE keeps free source ports";
    else
      EXPECT_FALSE(all_preserved) << "--random-fully draws a new port per connection";
  }
}

}  // namespace
}  // namespace qb::net::lab::nat_test
