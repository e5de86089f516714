/*
 * Folds the events of the relay client, hole punching and AutoNAT into the shared NetworkStatus.
 * Each event report logs first, then picks the fields and the Spanish page text for its case and
 * writes them in one with_status call. The reports depend on each other through that status:
 * circuits counted by one event decide whether a later reservation stands alone, and the NAT
 * verdict chooses the wording of a failed hole punch.
 */
#include "desktop/src/swarm_task/peer_nat_status.h"

#include <limits>

#include "base/src/log.h"
#include "desktop/src/swarm_task/status_entries.h"

namespace qb::desktop {

namespace {

constexpr const char* kNatLog = "quillbeam_desktop::network";
constexpr std::string_view kRelayStrategy = "Circuit Relay v2";
constexpr std::string_view kHolePunchStrategy = "Hole Punching (DCUtR)";
constexpr std::string_view kAutonatStrategy = "AutoNAT";

void with_status(const Cell<NetworkStatus>& status, const auto& fn) {
  if (status) status->with(fn);
}

// A circuit, either way: counted for good, so the reservation no longer stands alone.
void count_circuit(NetworkStatus& s, std::string_view detail) {
  // Stops at the largest value. Wrapping to 0 would make the next accepted reservation look as if
  // no circuit had ever existed.
  if (s.relay_peer_circuits < std::numeric_limits<std::uint32_t>::max()) ++s.relay_peer_circuits;
  s.relay_reservation_only = false;
  upsert_strategy(s, kRelayStrategy, "ok", detail);
}

// The returned views refer to string literals, so they stay valid after nat_status changes.
std::string_view failure_detail(p2p::dcutr::Error::Kind kind, const std::string& nat_status) {
  using Kind = p2p::dcutr::Error::Kind;
  // The search for "cerrado" relies on the text "Peer cerrado (NAT)" that report_autonat_event
  // stores. Rewording it there would silently switch this message to the one about the remote
  // peer.
  if (kind == Kind::attempts_exceeded)
    return nat_status.find("cerrado") != std::string::npos
               ? "Ambos peers cerrados (NAT). 3 intentos fallidos. Comunicacion via relay."
               : "3 intentos fallidos. El peer remoto puede tener NAT restrictivo.";
  if (kind == Kind::no_direct_connection) return "No se encontro direccion directa del peer remoto.";
  return "Hole punching fallido. Usando relay como respaldo.";
}

}  // namespace

void report_relay_client_event(const Cell<NetworkStatus>& status, const p2p::relay::ClientEvent& event) {
  namespace ce = p2p::relay::client_event;
  log::info(kNatLog, "RELAY CLIENT: {}", p2p::relay::to_string(event));
  if (std::holds_alternative<ce::ReservationReqAccepted>(event)) {
    with_status(status, [](NetworkStatus& s) {
      s.relay_active = true;
      // Accepted again after two circuits, a reservation leaves this false, because the count is
      // still 2.
      s.relay_reservation_only = s.relay_peer_circuits == 0;
      upsert_strategy(s, kRelayStrategy, "ok", "Reserva activa (esperando peers)");
    });
  } else if (std::holds_alternative<ce::ReservationReqFailed>(event)) {
    with_status(status,
                [](NetworkStatus& s) { upsert_strategy(s, kRelayStrategy, "fail", "Reserva rechazada"); });
  } else if (std::holds_alternative<ce::InboundCircuitEstablished>(event)) {
    with_status(status, [](NetworkStatus& s) { count_circuit(s, "Activo - peer conectado via relay"); });
  } else if (std::holds_alternative<ce::OutboundCircuitEstablished>(event)) {
    with_status(status, [](NetworkStatus& s) { count_circuit(s, "Activo - conectado a peer via relay"); });
  }
  // A refused outbound circuit is reported by the dial that asked for it.
}

HolePunchReport classify_hole_punch(const p2p::dcutr::Event& event) {
  // The failure field keeps its default on success and means nothing there; the error may be read
  // only when the result holds no value.
  if (event.result) return {HolePunchReport::Outcome::success};
  return {HolePunchReport::Outcome::failure, event.result.error().kind};
}

void report_hole_punch_event(const Cell<NetworkStatus>& status, const p2p::dcutr::Event& event) {
  log::info(kNatLog, "DCUTR (hole punch): {}", p2p::dcutr::to_string(event));
  report_hole_punch(status, classify_hole_punch(event));
}

void report_hole_punch(const Cell<NetworkStatus>& status, const HolePunchReport& report) {
  with_status(status, [&](NetworkStatus& s) {
    s.hole_punch_attempted = true;
    switch (report.outcome) {
      case HolePunchReport::Outcome::success:
        s.hole_punch_success = true;
        // A success clears an earlier failure, but not the other way round: failure then success
        // leaves only hole_punch_success set, success then failure leaves both.
        s.hole_punch_failed = false;
        s.hole_punch_detail = "Conexion directa establecida via hole punching";
        upsert_strategy(s, kHolePunchStrategy, "ok", "Conexion directa establecida");
        break;
      case HolePunchReport::Outcome::failure: {
        // An earlier success stays recorded beside the failure.
        s.hole_punch_failed = true;
        const std::string_view detail = failure_detail(report.failure, s.nat_status);
        s.hole_punch_detail = std::string(detail);
        upsert_strategy(s, kHolePunchStrategy, "fail", detail);
        break;
      }
      // classify_hole_punch does not produce this outcome; it comes from a caller that passes its
      // own report to report_hole_punch.
      case HolePunchReport::Outcome::in_progress:
        s.hole_punch_detail = "Intentando hole punching...";
        upsert_strategy(s, kHolePunchStrategy, "pending", "Intentando...");
        break;
    }
  });
}

void report_autonat_event(const Cell<NetworkStatus>& status, const p2p::autonat::Event& event) {
  namespace ae = p2p::autonat::event;
  // Logged only: the probe changes neither the strategy entry nor our own NAT verdict.
  if (std::holds_alternative<ae::InboundProbe>(event)) {
    log::info(kNatLog, "AutoNAT inbound probe: {}", p2p::autonat::event_text(event));
    return;
  }
  if (std::holds_alternative<ae::OutboundProbe>(event)) {
    log::info(kNatLog, "AutoNAT outbound probe: {}", p2p::autonat::event_text(event));
    // Only the strategy entry turns pending; nat_status keeps the last verdict until a status
    // change replaces it.
    with_status(status, [](NetworkStatus& s) {
      upsert_strategy(s, kAutonatStrategy, "pending", "Detectando NAT...");
    });
    return;
  }
  // std::get throws when the event holds another alternative, so a new kind of event needs its own
  // branch above this line.
  const auto& change = std::get<ae::StatusChanged>(event);
  log::info(kNatLog, "AutoNAT STATUS CHANGED: {} -> {}", change.old_status.text(), change.new_status.text());
  using Kind = p2p::autonat::NatStatus::Kind;
  if (change.new_status.kind == Kind::public_) {
    with_status(status, [](NetworkStatus& s) {
      s.nat_status = "Peer abierto";
      upsert_strategy(s, kAutonatStrategy, "ok", "Peer abierto - acepta conexiones directas");
    });
  } else if (change.new_status.kind == Kind::private_) {
    with_status(status, [](NetworkStatus& s) {
      s.nat_status = "Peer cerrado (NAT)";
      upsert_strategy(s, kAutonatStrategy, "fail", "Peer cerrado - detras de NAT");
    });
  }
  // An unknown status keeps the last verdict on the page.
}

}  // namespace qb::desktop
