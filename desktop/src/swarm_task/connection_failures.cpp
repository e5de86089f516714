/*
 * Turns failed connection attempts into bookkeeping that steers later dials. An outgoing failure
 * passes through a fixed sequence: a wrong identity or a local denial leaves early, then the
 * status entry and peer health are updated, failed addresses are pruned, and a relay dial comes
 * last. The books in st.failures carry state between events, and the handlers for opened and
 * closed connections also reset parts of them. A separate pruning pass drops entries that have
 * expired.
 */
#include "desktop/src/swarm_task/connection_failures.h"

#include <fmt/format.h>

#include "base/src/log.h"
#include "desktop/src/swarm_task/command_executor.h"
#include "desktop/src/swarm_task/known_peers.h"
#include "desktop/src/swarm_task/network_start.h"
#include "desktop/src/swarm_task/status_entries.h"
#include "desktop/src/swarm_task/vessa_query.h"

namespace qb::desktop {

namespace {

constexpr const char* kFailLog = "quillbeam_desktop::network";
namespace se = p2p::swarm_event;
using Kind = p2p::DialError::Kind;

// The searched words are ASCII, so ASCII lower-casing finds what a full mapping would.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

std::string optional_peer_text(const std::optional<PeerId>& peer) {
  return peer ? fmt::format("Some({})", peer->to_base58()) : std::string("None");
}

// The table keeps addresses without the peer's own /p2p/ part; a dialed one may carry it.
void remove_routing_address(NetworkTaskState& st, const PeerId& peer, const Multiaddr& addr) {
  st.behaviour.kademlia->remove_address(peer, addr);
  if (addr.trailing_peer() == peer.to_bytes())
    st.behaviour.kademlia->remove_address(peer, addr.without_trailing_peer());
}

// Another identity answered at the dialed address. The dialed one is removed from the routing
// table at that address, from the registry and from the known-peer book. If the error detail does
// not parse as an address, only the routing step is skipped.
void on_ghost(const se::OutgoingConnectionError& e, NetworkTaskState& st) {
  if (!e.peer) return;
  const PeerId& dialed = *e.peer;
  const std::string answered = e.error.obtained ? short_peer_id(*e.error.obtained) : std::string("?");
  const std::string& address = e.error.detail;
  log::info(kFailLog, "[GHOST] {} respondió como {} en {} — purgando identidad fantasma",
            short_peer_id(dialed), answered, address);
  if (auto addr = Multiaddr::parse(address)) remove_routing_address(st, dialed, *addr);
  (void)try_remove_from_registry(*st.shared, dialed);
  purge_ghost_peer(st, st.shared->data_dir / kKnownPeersBook, dialed.to_base58());
}

// Second try for a peer whose direct dial failed, at most once per kRelayDialInterval. It needs a
// relay already recorded in st.identify; without one it returns before noting an attempt, so the
// interval is not used up.
void relay_fallback(NetworkTaskState& st, const PeerId& peer, TimePoint now) {
  auto& f = st.failures;
  if (auto it = f.relay_dial_attempts.find(peer);
      it != f.relay_dial_attempts.end() && now - it->second < kRelayDialInterval) {
    log::debug(kFailLog, "Already tried relay dial for {}, skipping", peer.to_base58());
    return;
  }
  const auto& relay = st.identify.relay_server_info;
  if (!relay) {
    log::debug(kFailLog, "No relay server info available for fallback dial for {}", short_peer_id(peer));
    return;
  }
  // With relay base B, relay R and peer P this gives B/p2p/R/p2p-circuit/p2p/P. P must come last,
  // since dial_options_for takes the dialed peer from the last component.
  const std::string circuit =
      fmt::format("{}/p2p/{}/p2p-circuit/p2p/{}", relay->base, relay->peer.to_base58(), peer.to_base58());
  log::info(kFailLog, "Direct dial failed for {}, trying relay circuit: {}", peer.to_base58(), circuit);
  // Noted before parsing and dialing, so an attempt that fails at once also waits out the
  // interval.
  f.relay_dial_attempts.insert_or_assign(peer, now);
  auto addr = Multiaddr::parse(circuit);
  if (!addr) return;
  const std::string name = fmt::format("RELAY → {}", short_peer_id(peer));
  auto dialed = st.swarm->dial(dial_options_for(*addr));
  if (!dialed) {
    const std::string text = dialed.error().text();
    log::warn(kFailLog, "Relay circuit dial failed for {}: {}", peer.to_base58(), text);
    update_network_status(st.shared->network_status, name, "fail", text);
  } else {
    log::info(kFailLog, "Relay circuit dial initiated for {}", peer.to_base58());
    update_network_status(st.shared->network_status, name, "pending", "Conectando via relay...");
  }
}

}  // namespace

void on_incoming_connection_error(const se::IncomingConnectionError& e, NetworkTaskState&) {
  log::warn(kFailLog, "CONNECTION FAILED [inbound]: from {} error: {}", e.send_back_addr.to_string(),
            e.error.text());
}

void on_outgoing_connection_error(const se::OutgoingConnectionError& e, NetworkTaskState& st) {
  const auto& err = e.error;
  if (err.kind == Kind::wrong_peer_id) return on_ghost(e, st);
  // The connection cap refused this dial locally, which says nothing about the peer, so neither
  // its health nor its status entry changes.
  if (err.kind == Kind::denied) {
    log::debug(kFailLog, "Dial deferred by connection cap: peer {} (will retry when slot frees)",
               optional_peer_text(e.peer));
    return;
  }
  const std::string text = err.text();
  log::warn(kFailLog, "CONNECTION FAILED [outbound]: peer {} error: {}", optional_peer_text(e.peer), text);
  update_network_status(st.shared->network_status,
                        fmt::format("DIRECT → {}", e.peer ? short_peer_id(*e.peer) : std::string("?")),
                        "fail", text);
  if (!e.peer) return;
  const PeerId& peer = *e.peer;
  const auto now = st.clock->now();
  const bool bootstrap = snapshot(st.shared->relay_server_peers).contains(peer);
  const std::string label = short_peer_id(peer);

  // Bootstrap peers get no health record, so repeated failures never evict them from the routing
  // table here.
  if (!bootstrap) {
    auto& h = st.failures.peer_health[peer];
    if (record_dial_failure(h, now)) {
      if (h.dead_until)
        st.failures.dead_peers->with([&](DeadPeers& d) { d.insert_or_assign(peer, *h.dead_until); });
      st.behaviour.kademlia->remove_peer(peer);
      log::info(
          kFailLog,
          "[HEALTH] Peer {} marcado muerto (gen {}, consec {}, ventana {}) — evictado de la routing table",
          label, h.generation, h.consecutive_failures, h.window_failures);
    }
  }

  const std::string lower = lowered(text);
  const bool transport = err.kind == Kind::transport;
  // The whole error text is searched because only transport errors are examined address by address
  // below.
  bool circuit_failed = contains(lower, "reservation") || contains(lower, "circuit");
  if (transport) {
    const bool no_reservation = contains(lower, "no reservation");
    for (const auto& [addr, failure] : err.failures) {
      if (addr.contains(p2p::Protocol::p2p_circuit)) {
        circuit_failed = true;
        // A circuit address is dropped only when the text reports "no reservation". After a
        // timeout, for example, it stays in the table, yet circuit_failed still starts the
        // backoff.
        if (!no_reservation) continue;
        remove_routing_address(st, peer, addr);
        log::info(kFailLog, "Pruned stale circuit address for {}: {}", label, addr.to_string());
        continue;
      }
      const std::string why = lowered(failure.text());
      // Only errors showing that nothing answers there prune a direct address; one that timed out
      // is kept.
      if (contains(why, "refused") || contains(why, "unreachable") || contains(why, "no route")) {
        remove_routing_address(st, peer, addr);
        log::info(kFailLog, "[ADDR-PRUNE] Dirección muerta de {} podada: {}", label, addr.to_string());
      }
    }
  }
  if (bootstrap) return;

  auto& deny = st.failures.circuit_deny_until;
  if (circuit_failed) {
    auto it = deny.find(peer);
    // Read before the insert overwrites the deadline. Each further circuit failure extends the
    // backoff, but only the first one is logged.
    const bool denied_already = it != deny.end() && it->second > now;
    deny.insert_or_assign(peer, now + kCircuitDenyPeriod);
    if (!denied_already)
      log::info(kFailLog, "[CIRCUIT-DENY] {} sin ruta de circuito (destino sin reserva) — backoff 5min",
                label);
  }

  const auto& health = st.failures.peer_health[peer];
  const auto denied = deny.find(peer);
  // A circuit failure in this same event has just set a deadline after now, so it returns here. A
  // failed relay dial therefore does not trigger another one.
  if (is_dead(health, now) || (denied != deny.end() && denied->second > now)) return;
  relay_fallback(st, peer, now);
}

// The cutoffs mirror the checks above: a deadline equal to now has expired, and an attempt exactly
// kRelayDialInterval old no longer blocks. Erasing such entries changes no dialing decision.
void prune_failure_books(FailureState& f, TimePoint now) {
  std::erase_if(f.circuit_deny_until, [&](const auto& e) { return e.second <= now; });
  std::erase_if(f.relay_dial_attempts, [&](const auto& e) { return now - e.second >= kRelayDialInterval; });
  std::erase_if(f.peer_health, [&](const auto& e) { return is_idle_health_record(e.second, now); });
  f.dead_peers->with([&](DeadPeers& d) { std::erase_if(d, [&](const auto& e) { return e.second <= now; }); });
}

}  // namespace qb::desktop
