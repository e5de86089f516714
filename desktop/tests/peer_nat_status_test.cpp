/*
 * Checks how relay, hole-punching and NAT-detection events are folded into a shared NetworkStatus
 * cell. Each test makes its own cell, pushes events through the report functions and copies the
 * status out with get(), so it has to read again after each event. Results land in two places that
 * must agree: plain fields, and a list of named strategies with a status and a detail text. The
 * tests run as sequences in which later expectations depend on what earlier events left behind.
 * The Spanish texts are compared exactly, so rewording one means changing it here too.
 */
#include "desktop/src/swarm_task/peer_nat_status.h"

#include <gtest/gtest.h>

namespace qb::desktop::peer_nat_status_test {
namespace {

namespace ce = p2p::relay::client_event;
namespace ae = p2p::autonat::event;
using Kind = p2p::dcutr::Error::Kind;

// Returns a pointer into s.strategies, valid only while that status lives and its list is not
// changed. Null means there is no entry of that name.
const NamedStatus* strategy(const NetworkStatus& s, std::string_view name) {
  for (const auto& e : s.strategies)
    if (e.name == name) return &e;
  return nullptr;
}

std::pair<std::string, std::string> strategy_of(const Cell<NetworkStatus>& cell, std::string_view name) {
  // The local copy keeps the entry alive until its strings are in the returned pair. A missing
  // entry gives two empty strings, which none of the expectations here accept, so a lost entry
  // shows up as a failed comparison.
  const auto s = cell->get();
  const auto* e = strategy(s, name);
  return e ? std::pair{e->status, e->detail} : std::pair<std::string, std::string>{};
}

// Makes a new key pair on each call, so two calls stand for two different peers. A test that needs
// the same peer again has to keep the result.
PeerId some_peer() { return p2p::Keypair::generate().peer_id(); }

p2p::dcutr::Event punch_failed(Kind kind) {
  // The result holds an error where a successful event holds the connection id.
  return {some_peer(), std::unexpected(p2p::dcutr::Error{kind, 3, ""})};
}

TEST(RelayClientStatus, ReservationThenCircuitsCountAndStayCounted) {
  auto status = make_cell(NetworkStatus{});
  const PeerId relay = some_peer();
  // The false marks a first reservation; the same event with true further down is a renewal.
  report_relay_client_event(status, ce::ReservationReqAccepted{relay, false, std::nullopt});
  auto s = status->get();
  EXPECT_TRUE(s.relay_active);
  EXPECT_TRUE(s.relay_reservation_only);
  EXPECT_EQ(strategy_of(status, "Circuit Relay v2"),
            (std::pair<std::string, std::string>{"ok", "Reserva activa (esperando peers)"}));

  report_relay_client_event(status, ce::InboundCircuitEstablished{some_peer(), std::nullopt});
  s = status->get();
  EXPECT_EQ(s.relay_peer_circuits, 1u);
  // The first circuit ends the reservation-only state, whichever side opened it.
  EXPECT_FALSE(s.relay_reservation_only);
  EXPECT_EQ(strategy_of(status, "Circuit Relay v2").second, "Activo - peer conectado via relay");

  report_relay_client_event(status, ce::OutboundCircuitEstablished{relay, std::nullopt});
  // Inbound and outbound circuits share one counter, so one of each makes 2.
  EXPECT_EQ(status->get().relay_peer_circuits, 2u);
  EXPECT_EQ(strategy_of(status, "Circuit Relay v2").second, "Activo - conectado a peer via relay");

  // A renewal after circuits no longer counts as a reservation alone.
  report_relay_client_event(status, ce::ReservationReqAccepted{relay, true, std::nullopt});
  EXPECT_FALSE(status->get().relay_reservation_only);

  report_relay_client_event(status, ce::ReservationReqFailed{relay, true, "no slot"});
  EXPECT_EQ(strategy_of(status, "Circuit Relay v2"),
            (std::pair<std::string, std::string>{"fail", "Reserva rechazada"}));
  // A rejected renewal turns the strategy entry to fail but does not take back relay_active, which
  // the first reservation set.
  EXPECT_TRUE(status->get().relay_active);

  // A refused outbound circuit changes nothing.
  const auto before = status->get();
  report_relay_client_event(status, ce::OutboundCircuitReqFailed{relay, "denied"});
  const auto after = status->get();
  EXPECT_EQ(after.relay_peer_circuits, before.relay_peer_circuits);
  EXPECT_EQ(after.strategies.size(), before.strategies.size());
  // This fail is left over from the rejected reservation above; the refused circuit neither caused
  // nor cleared it.
  EXPECT_EQ(strategy_of(status, "Circuit Relay v2").first, "fail");

  auto saturated = make_cell(NetworkStatus{});
  // Start at the top of the 32-bit range: one more circuit must leave the counter there, since
  // wrapping to 0 would read as no circuits at all.
  saturated->with([](NetworkStatus& st) { st.relay_peer_circuits = UINT32_MAX; });
  report_relay_client_event(saturated, ce::InboundCircuitEstablished{some_peer(), std::nullopt});
  EXPECT_EQ(saturated->get().relay_peer_circuits, UINT32_MAX);
}

TEST(HolePunchStatus, FailureDetailsFollowTheKindAndOurNat) {
  // nat_status is the verdict about our own side. For exhausted attempts it picks the text: a
  // closed verdict blames both peers, while open and unknown share the wording that points at the
  // remote one.
  struct Case {
    const char* what;
    Kind kind;
    std::string nat_status;
    std::string detail;
  } cases[] = {
      {"attempts exhausted behind our NAT", Kind::attempts_exceeded, "Peer cerrado (NAT)",
       "Ambos peers cerrados (NAT). 3 intentos fallidos. Comunicacion via relay."},
      {"attempts exhausted while we are open", Kind::attempts_exceeded, "Peer abierto",
       "3 intentos fallidos. El peer remoto puede tener NAT restrictivo."},
      {"attempts exhausted, NAT unknown", Kind::attempts_exceeded, "Desconocido",
       "3 intentos fallidos. El peer remoto puede tener NAT restrictivo."},
      {"no address to dial", Kind::no_direct_connection, "Peer cerrado (NAT)",
       "No se encontro direccion directa del peer remoto."},
      {"the remote does not speak it", Kind::unsupported, "Peer abierto",
       "Hole punching fallido. Usando relay como respaldo."},
      {"a timeout", Kind::timeout, "Peer abierto", "Hole punching fallido. Usando relay como respaldo."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto status = make_cell(NetworkStatus{});
    // The verdict has to be in the cell before the event, because the detail text is composed and
    // stored when the event is reported.
    status->with([&](NetworkStatus& s) { s.nat_status = c.nat_status; });
    report_hole_punch_event(status, punch_failed(c.kind));
    const auto s = status->get();
    EXPECT_TRUE(s.hole_punch_attempted);
    EXPECT_TRUE(s.hole_punch_failed);
    EXPECT_FALSE(s.hole_punch_success);
    // The field and the strategy entry carry the same text on failure. For progress and success
    // their wordings differ, as the next test shows.
    EXPECT_EQ(s.hole_punch_detail, c.detail);
    EXPECT_EQ(strategy_of(status, "Hole Punching (DCUtR)"),
              (std::pair<std::string, std::string>{"fail", c.detail}));
  }
}

TEST(HolePunchStatus, SuccessAndLaterFailureAreBothRecorded) {
  auto status = make_cell(NetworkStatus{});
  // The start of an attempt is reported directly, while its results below arrive as dcutr events.
  report_hole_punch(status, HolePunchReport{HolePunchReport::Outcome::in_progress});
  auto s = status->get();
  EXPECT_TRUE(s.hole_punch_attempted);
  EXPECT_EQ(s.hole_punch_detail, "Intentando hole punching...");
  EXPECT_EQ(strategy_of(status, "Hole Punching (DCUtR)"),
            (std::pair<std::string, std::string>{"pending", "Intentando..."}));

  report_hole_punch_event(status, p2p::dcutr::Event{some_peer(), p2p::ConnectionId{7}});
  s = status->get();
  EXPECT_TRUE(s.hole_punch_success);
  EXPECT_FALSE(s.hole_punch_failed);
  EXPECT_EQ(s.hole_punch_detail, "Conexion directa establecida via hole punching");
  EXPECT_EQ(strategy_of(status, "Hole Punching (DCUtR)"),
            (std::pair<std::string, std::string>{"ok", "Conexion directa establecida"}));

  report_hole_punch_event(status, punch_failed(Kind::io));
  s = status->get();
  // The two flags mean different things: success stays set once a punch has worked, while failed
  // follows the latest result and is cleared by the next success.
  EXPECT_TRUE(s.hole_punch_success);
  EXPECT_TRUE(s.hole_punch_failed);

  report_hole_punch_event(status, p2p::dcutr::Event{some_peer(), p2p::ConnectionId{8}});
  EXPECT_FALSE(status->get().hole_punch_failed);
  // Four reports have gone in by now, and they updated one entry in place instead of adding one
  // each.
  EXPECT_EQ(status->get().strategies.size(), 1u);

  // Classification needs no cell and keeps the error kind, which the choice of detail text depends
  // on.
  EXPECT_EQ(classify_hole_punch(punch_failed(Kind::no_direct_connection)).failure,
            Kind::no_direct_connection);
  EXPECT_EQ(classify_hole_punch(punch_failed(Kind::protocol)).outcome, HolePunchReport::Outcome::failure);
}

TEST(PeerNatStatus, ProbesAndVerdictsReachTheStatus) {
  auto status = make_cell(NetworkStatus{});
  const auto addr = p2p::Multiaddr::parse("/ip4/203.0.113.5/tcp/4001").value();
  using Nat = p2p::autonat::NatStatus;
  // A default-constructed verdict is the unknown one, and only the open verdict carries an
  // address.
  const Nat unknown{}, open{Nat::Kind::public_, addr}, closed{Nat::Kind::private_, std::nullopt};

  report_autonat_event(status, ae::InboundProbe{some_peer(), addr});
  // An inbound probe leaves no trace: no strategy entry appears and the verdict keeps its default
  // text.
  EXPECT_TRUE(status->get().strategies.empty());
  EXPECT_EQ(status->get().nat_status, "Desconocido");

  // A probe that fails for want of servers still reads as pending, because it says nothing about
  // our NAT.
  report_autonat_event(status, ae::OutboundProbe{some_peer(), std::unexpected(std::string("no servers"))});
  EXPECT_EQ(strategy_of(status, "AutoNAT"),
            (std::pair<std::string, std::string>{"pending", "Detectando NAT..."}));

  report_autonat_event(status, ae::StatusChanged{unknown, open});
  EXPECT_EQ(status->get().nat_status, "Peer abierto");
  EXPECT_EQ(strategy_of(status, "AutoNAT"),
            (std::pair<std::string, std::string>{"ok", "Peer abierto - acepta conexiones directas"}));

  // A probe after the verdict shows the probe, and the verdict stays.
  report_autonat_event(status, ae::OutboundProbe{some_peer(), addr});
  EXPECT_EQ(strategy_of(status, "AutoNAT").first, "pending");
  EXPECT_EQ(status->get().nat_status, "Peer abierto");

  report_autonat_event(status, ae::StatusChanged{open, closed});
  EXPECT_EQ(status->get().nat_status, "Peer cerrado (NAT)");
  EXPECT_EQ(strategy_of(status, "AutoNAT"),
            (std::pair<std::string, std::string>{"fail", "Peer cerrado - detras de NAT"}));

  // Falling back to unknown does not erase what was learned: the last firm verdict and its
  // strategy entry both stay.
  report_autonat_event(status, ae::StatusChanged{closed, unknown});
  EXPECT_EQ(status->get().nat_status, "Peer cerrado (NAT)");
  EXPECT_EQ(strategy_of(status, "AutoNAT").first, "fail");

  // No cell: logged only.
  report_autonat_event(nullptr, ae::StatusChanged{unknown, open});
}

}  // namespace
}  // namespace qb::desktop::peer_nat_status_test
