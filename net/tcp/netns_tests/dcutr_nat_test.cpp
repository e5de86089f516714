// Hole punching between two peers behind NAT routers: they meet through the relay, then
// DCUtR tries to replace the relayed connection by a direct one. Over QUIC the punch gets
// through cone NATs; behind symmetric NATs, or over TCP (whose dials never leave from the
// listening port), the peers must give up cleanly and keep talking through the relay. A
// public peer that reaches a NATed one through the relay is simply dialed back.
#include <gtest/gtest.h>

#include "net/tcp/netns_tests/lab_world.h"

namespace qb::net::lab::dcutr_nat_test {
namespace {

using namespace qb::p2p;

dcutr::Config punch_config() {
  dcutr::Config d;
  d.relayed_close_grace = 2s;
  d.is_global = lab_global;
  return d;
}

struct Scene {
  World w;
  std::unique_ptr<LabPeer> server;  // the public peer, when it is the one dialing
  LabPeer* dialer = nullptr;        // reaches b through the relay
  ConnectionId relayed = 0;         // the dialer's relayed connection to b
};

// b (and a) confirm their observed addresses and reserve on the relay; then the dialer, a
// behind its NAT or the public server, reaches b through the relay: b leads the punch.
std::optional<Scene> meet_through_relay(NatKind kind, bool from_public, bool quic) {
  WorldOptions options{kind, kind, [quic](const std::string& name, PeerConfig& c) {
                         c.quic = quic;
                         if (name == "relay") return;
                         c.confirm_observed = true;
                         c.dcutr = punch_config();
                       }};
  auto w = make_world(options);
  if (!w) return std::nullopt;
  Scene scene{std::move(*w), nullptr, nullptr, 0};
  if (from_public) {
    // A public host announces the address it listens on, so it confirms nothing.
    PeerConfig c;
    c.dcutr = punch_config();
    c.quic = quic;
    auto server = LabPeer::start(scene.w.lab->host("server"), std::move(c));
    if (!server) {
      ADD_FAILURE() << server.error();
      return std::nullopt;
    }
    scene.server = std::move(*server);
    scene.dialer = scene.server.get();
  } else {
    scene.dialer = scene.w.a.get();
  }
  for (LabPeer* p : {scene.dialer, scene.w.b.get()}) {
    if (!reserve(*p, *scene.w.relay)) {
      ADD_FAILURE() << p->name() << " got no reservation";
      return std::nullopt;
    }
    // What a NATed peer's punch announces: its NAT's mapping, learned from the relay.
    if (p != scene.server.get() &&
        !p->until([](Node& n) { return !n.swarm->external_addresses().empty(); }, 30s)) {
      ADD_FAILURE() << p->name() << " learned no external address";
      return std::nullopt;
    }
  }
  auto relayed =
      dial(*scene.dialer, DialOpts{scene.w.b->id(), {circuit_address(*scene.w.relay, *scene.w.b)}});
  if (!relayed) {
    ADD_FAILURE() << "relayed dial: " << relayed.error();
    return std::nullopt;
  }
  scene.relayed = *relayed;
  return scene;
}

// The upgrade's outcome on `p`, once it has one.
std::optional<dcutr::Event> outcome(LabPeer& p, const PeerId& remote) {
  std::optional<dcutr::Event> out;
  bool got = p.until(
      [&](Node& n) {
        for (const auto& e : n.dcutr_events)
          if (e.remote_peer_id == remote) {
            out = e;
            return true;
          }
        return false;
      },
      90s);
  if (!got) return std::nullopt;
  return out;
}

// Where the connection `id` to `remote` led when `p` established it, closed since or not.
std::optional<Multiaddr> established_address(LabPeer& p, const PeerId& remote, ConnectionId id) {
  return p.on_node([&](Node& n) -> std::optional<Multiaddr> {
    for (const auto* e : Node::of<swarm_event::ConnectionEstablished>(n.swarm_events))
      if (e->peer == remote && e->connection_id == id) return e->endpoint.remote_address();
    return std::nullopt;
  });
}

struct Case {
  const char* name;
  NatKind kind;
  bool from_public;  // the dialer is the public server rather than a behind its own NAT
  bool quic;         // every peer listens on QUIC too and reaches the relay over it
  bool upgrades;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DcutrNat : public ::testing::TestWithParam<Case> {};

auto case_name = [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); };

// Behind two NATs a punch needs each side's packets to leave from the port the other side
// was told. QUIC dials and punch datagrams leave from the listening socket, which a cone NAT
// maps to one public port for every destination; a symmetric NAT maps each destination
// anew. TCP dials never leave from the listening port, so even cone NATs defeat them (the
// lab's own socket-level test shows the same NATs let a punch from that port through).
INSTANTIATE_TEST_SUITE_P(
    BehindTwoNats, DcutrNat,
    ::testing::Values(Case{"TwoConeNatsOverQuic", NatKind::endpoint_independent, false, true, true},
                      Case{"TwoSymmetricNatsOverQuic", NatKind::symmetric, false, true, false},
                      Case{"TwoConeNatsOverTcp", NatKind::endpoint_independent, false, false, false},
                      Case{"TwoSymmetricNatsOverTcp", NatKind::symmetric, false, false, false}),
    case_name);

// With the other side public, b dials the address it announced before any punch.
INSTANTIATE_TEST_SUITE_P(WithAPublicPeer, DcutrNat,
                         ::testing::Values(Case{"ConeNat", NatKind::endpoint_independent, true, false, true},
                                           Case{"SymmetricNat", NatKind::symmetric, true, false, true},
                                           Case{"ConeNatOverQuic", NatKind::endpoint_independent, true, true,
                                                true}),
                         case_name);

TEST_P(DcutrNat, RelayedConnectionIsUpgradedOrStaysRelayedAfterAClearFailure) {
  const Case& c = GetParam();
  auto scene = meet_through_relay(c.kind, c.from_public, c.quic);
  ASSERT_TRUE(scene);
  World& w = scene->w;
  LabPeer& dialer = *scene->dialer;
  const PeerId d_id = dialer.id(), b_id = w.b->id();
  auto at_d = outcome(dialer, b_id), at_b = outcome(*w.b, d_id);
  ASSERT_TRUE(at_d && at_b) << "no upgrade outcome";
  if (c.upgrades) {
    ASSERT_TRUE(at_d->result) << dcutr::to_string(*at_d);
    ASSERT_TRUE(at_b->result) << dcutr::to_string(*at_b);
    EXPECT_NE(dcutr::to_string(*at_b).find("result: Ok(ConnectionId("), std::string::npos);
    // Each side names the first direct connection it saw. The leader dials every address the
    // other side announced at once, so the other side may briefly hold a second one, the
    // leader's losing dial, which the leader then closes: the name must have been direct
    // when it was made, and exactly one direct connection is left to carry the streams.
    for (auto [p, remote_id, named] :
         {std::tuple{&dialer, b_id, *at_d->result}, std::tuple{w.b.get(), d_id, *at_b->result}}) {
      auto made = established_address(*p, remote_id, named);
      ASSERT_TRUE(made) << p->name() << " never established connection " << named;
      EXPECT_FALSE(made->contains(Protocol::p2p_circuit)) << p->name() << ": " << made->to_string();
    }
    // The relayed connection goes after its grace.
    EXPECT_TRUE(dialer.until(
        [&](Node& n) {
          return n.connections_to(b_id, true).empty() && n.connections_to(b_id, false).size() == 1;
        },
        30s));
    auto direct = dialer.on_node([&](Node& n) -> std::optional<std::pair<ConnectionId, Multiaddr>> {
      auto ids = n.connections_to(b_id, false);
      if (ids.size() != 1) return std::nullopt;
      return std::pair{ids[0], n.swarm->connection(ids[0])->endpoint.remote_address()};
    });
    ASSERT_TRUE(direct);
    if (c.quic && !c.from_public) {
      EXPECT_TRUE(direct->second.contains(Protocol::quic_v1)) << direct->second.to_string();
    }
    EXPECT_TRUE(exchange(dialer, direct->first, *w.b));
  } else {
    for (const auto* e : {&*at_d, &*at_b}) {
      ASSERT_FALSE(e->result) << dcutr::to_string(*e);
      EXPECT_EQ(e->result.error().kind, dcutr::Error::Kind::attempts_exceeded) << dcutr::to_string(*e);
      EXPECT_NE(dcutr::to_string(*e).find("Err(Error { inner: AttemptsExceeded(3) })"), std::string::npos);
    }
    // One outcome on each side, no direct connection, and the circuit still carries data.
    const ConnectionId relayed = scene->relayed;
    EXPECT_TRUE(dialer.on_node([&](Node& n) {
      return n.dcutr_events.size() == 1 && n.connections_to(b_id, false).empty() &&
             n.connections_to(b_id, true) == std::vector<ConnectionId>{relayed};
    }));
    EXPECT_TRUE(w.b->on_node(
        [&](Node& n) { return n.dcutr_events.size() == 1 && n.connections_to(d_id, false).empty(); }));
    EXPECT_TRUE(exchange(dialer, relayed, *w.b));
  }
}

}  // namespace
}  // namespace qb::net::lab::dcutr_nat_test
