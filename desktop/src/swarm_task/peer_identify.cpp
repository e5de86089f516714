/*
 * Turns one Identify record into changes to the swarm, the routing table, the storage registry and
 * the shared peer sets. A record is first admitted or refused; for an admitted peer the steps then
 * run one after another over the same state. Records repeat for a connected peer, so the steps
 * check what an earlier record left behind: set insertions tell a first sighting, and st.identify
 * keeps the relay listeners and address mappings. The connection hooks at the end use the same
 * state, turning refused peers away and dropping marks once a peer is gone.
 */
#include "desktop/src/swarm_task/peer_identify.h"

#include <algorithm>

#include "base/src/log.h"
#include "desktop/src/swarm_task/peer_addresses.h"
#include "desktop/src/swarm_task/status_entries.h"

namespace qb::desktop {

namespace {

constexpr const char* kIdentifyLog = "quillbeam_desktop::network";
constexpr std::string_view kDesktopAgentPrefix = "quillbeam-desktop";
// Bootstrap list entries the status page shows at most; relays beyond it still work.
constexpr std::size_t kBootstrapEntriesBound = 100;

// Peers choose these texts: control characters would forge log lines.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The loop variable is unsigned so that bytes from 0x80 up, as in UTF-8 text, compare above 0x20
  // and pass unchanged; as negative chars they would all become '?'. A name holding a, newline, b
  // comes out as a?b.
  for (unsigned char c : text) out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  return out;
}

std::string protocols_text(const std::vector<std::string>& protocols) {
  std::string out = "[";
  for (const auto& p : protocols) {
    // A size above 1 means something already follows the opening bracket, so the separator is due.
    if (out.size() > 1) out += ", ";
    out += '"' + printable(p) + '"';
  }
  return out + "]";
}

std::string addrs_text(const std::vector<p2p::Multiaddr>& addrs) {
  std::string out = "[";
  for (const auto& a : addrs) {
    if (out.size() > 1) out += ", ";
    out += a.to_string();
  }
  return out + "]";
}

bool in_set(const Cell<PeerIdSet>& set, const PeerId& peer) {
  // A null cell counts as an empty set: the peer is then not in it.
  return set && set->with([&](const PeerIdSet& s) { return s.contains(peer); });
}

// The result points into peer_connections and must not be kept past a change to that map. Null
// means there is no entry for the peer.
const ConnectionMap* connections_of_peer(const NetworkTaskState& st, const PeerId& peer) {
  auto it = st.peer_connections.find(peer);
  return it == st.peer_connections.end() ? nullptr : &it->second;
}

void refuse_foreign_peer(NetworkTaskState& st, const PeerId& peer, const p2p::identify::Info& info) {
  log::debug(kIdentifyLog, "[FILTER] Dropping non-quillbeam peer {} (protocol_version={}, agent={})",
             short_peer_id(peer), printable(info.protocol_version), printable(info.agent_version));
  if (st.behaviour.kademlia) st.behaviour.kademlia->remove_peer(peer);
  st.swarm->disconnect_peer_id(peer);
  // Remembered so that refuse_filtered_connection can close the peer's next connection without
  // waiting for another record.
  st.identify.filtered_peers.insert(peer);
}

// A peer of known role enters the routing table with the address of its connection, but a
// first connection is established before Identify tells what the peer is: its connections
// are entered once it does. Without this, desktops that met on a LAN never route to each
// other, since their private listen addresses stay out of the table. A connection the peer
// opened enters with the listen address it announces there, not its source port, which the
// table would hand on to every node that asks.
void route_connections(NetworkTaskState& st, const PeerId& peer, const std::vector<p2p::Multiaddr>& listen_addrs) {
  if (!st.behaviour.kademlia) return;
  for (auto id : st.swarm->connections_of(peer))
    if (const auto* c = st.swarm->connection(id))
      for (auto& a : dialable_addrs(c->endpoint.dialer, c->endpoint.remote_address(), listen_addrs))
        st.behaviour.kademlia->add_address(peer, a);
}

void mark_desktop(NetworkTaskState& st, const PeerId& peer, const p2p::identify::Info& info) {
  if (!info.agent_version.starts_with(kDesktopAgentPrefix) || !st.shared->desktop_peer_ids) return;
  // The insertion succeeds only the first time, so a repeated record neither raises peers_changed
  // nor enters the connections again. After forget_closed_connection erases the mark, the next
  // record counts as a first one.
  const bool added = st.shared->desktop_peer_ids->with([&](PeerIdSet& s) { return s.insert(peer).second; });
  if (!added) return;
  if (st.shared->peers_changed) st.shared->peers_changed->store(true);
  route_connections(st, peer, info.listen_addrs);
}

// Two installations behind one router otherwise talk through a relay or a hairpin through
// their public address.
void upgrade_to_lan(NetworkTaskState& st, const PeerId& peer,
                    const std::vector<p2p::Multiaddr>& listen_addrs) {
  if (in_set(st.shared->relay_server_peers, peer)) return;
  // An empty answer is taken as no LAN connection, so the upgrade is still tried.
  if (has_direct_lan_connection(connections_of_peer(st, peer)).value_or(false)) return;
  auto lan = lan_listen_addrs(listen_addrs);
  if (lan.empty()) return;
  // Counted here because the move below takes the list away before the log line needs its size.
  const std::size_t count = lan.size();
  p2p::DialOpts opts;
  opts.peer = peer;
  opts.addresses = std::move(lan);
  // The peer is already connected when its record arrives, so the condition has to be about dials
  // under way; one that asked for a disconnected peer would rule out the upgrade.
  opts.condition = p2p::PeerCondition::not_dialing;
  if (auto dialed = st.swarm->dial(std::move(opts)); !dialed) {
    log::debug(kIdentifyLog, "[LAN-UPGRADE] dial of {} skipped: {}", short_peer_id(peer),
               dialed.error().text());
  } else {
    log::info(kIdentifyLog, "[LAN-UPGRADE] Dialing {} LAN addr(s) of {} to bypass hairpin/relay", count,
              short_peer_id(peer));
  }
}

void add_routable_addrs(NetworkTaskState& st, const PeerId& peer,
                        const std::vector<p2p::Multiaddr>& listen_addrs) {
  if (!st.behaviour.kademlia) return;
  for (const auto& a : routable_listen_addrs(listen_addrs)) st.behaviour.kademlia->add_address(peer, a);
}

void show_relay_server(NetworkTaskState& st, const PeerId& peer, bool new_relay,
                       const std::vector<p2p::Multiaddr>& listen_addrs) {
  const std::string peer_text = peer.to_base58();
  const auto shown = first_non_local_addr(listen_addrs);
  // A relay that announces no address beyond local ones is shown under its peer id instead.
  const std::string addr = shown ? shown->to_string() : peer_text;
  if (!st.shared->network_status) return;
  st.shared->network_status->with([&](NetworkStatus& s) {
    // A relay was counted as a direct connection before it showed what it is.
    if (new_relay && s.direct_connections > 0) --s.direct_connections;
    s.relay_active = true;
    // The reservation stands alone only while no circuit has been counted; the relay client's
    // events raise that count in peer_nat_status.cpp.
    s.relay_reservation_only = s.relay_peer_circuits == 0;
    auto& entries = s.bootstrap_entries;
    // A matching entry is updated in place, so the repeated records of one relay do not fill the
    // bounded list.
    if (auto at = find_peer_entry_matching(entries, peer_text, addr)) {
      entries[*at].status = "ok";
      entries[*at].peer_id = peer_text;
    } else if (entries.size() < kBootstrapEntriesBound) {
      entries.push_back(EndpointStatus{addr, "ok", peer_text});
    }
    upsert_strategy(s, "Circuit Relay v2", "ok", "Conectado a relay server");
  });
}

// One circuit listener per circuit address: identify repeats every interval, and each
// listen would otherwise add a reservation of its own.
void listen_through_relay(NetworkTaskState& st, const p2p::Multiaddr& circuit) {
  const std::string circuit_text = circuit.to_string();
  auto& listeners = st.identify.relay_listeners;
  // A stored id alone does not prove that the circuit works. It counts as active only when the
  // swarm lists the same address among its listen addresses.
  if (auto known = listeners.find(circuit_text)) {
    const auto listening = st.swarm->listen_addresses();
    if (std::find(listening.begin(), listening.end(), circuit) != listening.end()) {
      log::debug(kIdentifyLog, "Relay circuit listener already active: {}", circuit_text);
      update_network_status(st.shared->network_status, "Relay Reservation", "ok", "Escuchando via relay");
      return;
    }
    // Still reserving, or gone: start over.
    st.swarm->remove_listener(*known);
  }
  auto id = st.swarm->listen_on(circuit);
  if (!id) {
    // Any earlier listener for this circuit was removed above, so its id must go too. The next
    // record of the relay then starts afresh.
    listeners.erase(circuit_text);
    const std::string error = id.error().text();
    log::warn(kIdentifyLog, "Failed to listen on relay circuit: {}", error);
    update_network_status(st.shared->network_status, "Relay Reservation", "fail", error);
    return;
  }
  // An id that store hands back is no longer tracked, and nothing here could find its listener
  // later, so that listener is ended now.
  if (auto evicted = listeners.store(circuit_text, *id)) st.swarm->remove_listener(*evicted);
  log::info(kIdentifyLog, "Relay circuit listener registered");
  update_network_status(st.shared->network_status, "Relay Reservation", "ok", "Escuchando via relay");
}

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which the unsigned cast would turn into a time
  // far in the future; it becomes 0 instead.
  return since.count() < 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// A peer serving the storage query keeps or gets its registry entry; Identify never erases
// what an announcement said. Waiting downloads go to it once it counts as a storage peer.
void register_storage_peer(NetworkTaskState& st, const PeerId& peer, const p2p::identify::Info& info) {
  if (!supports_vessa_query(info.protocols)) return;
  std::vector<std::string> addrs;
  for (const auto& a : info.listen_addrs) addrs.push_back(a.to_string());
  // Carries the verdict out of the block below, whose end releases the registry lock before
  // pending downloads are handed over.
  bool storage = false;
  {
    // The network task must not wait for the registry. When it is busy the whole step is left out
    // for this record, the hand-over included.
    auto reg = st.shared->vessa_registry->try_lock();
    if (!reg) {
      log::debug(kIdentifyLog, "[VESSA] Registry busy on Identify, Nostr upsert will follow");
      return;
    }
    const bool desktop = info.agent_version.starts_with("quillbeam-desktop");
    if (auto evicted = (*reg)->upsert_identified(peer, desktop, addrs, unix_now()))
      log::info(kIdentifyLog, "[VESSA] Registry full: {} gave way to {}", short_peer_id(*evicted),
                short_peer_id(peer));
    log::info(kIdentifyLog, "[VESSA] Upserted Vessa peer {} from Identify ({} addrs)", peer.to_base58(),
              addrs.size());
    // The stored entry decides, not this record alone, since it may also hold what an earlier
    // announcement said.
    const auto* entry = (*reg)->find(peer);
    storage = entry && core::vessa::counts_as_storage_peer(*entry);
  }
  if (!storage) return;
  const std::size_t handed = st.shared->network.hand_over_pending_to_storage_peer(peer);
  if (handed > 0)
    log::info(kIdentifyLog, "[VESSA] Reactive dispatch: {} CIDs queued for V2 via newly discovered Vessa {}",
              handed, peer.to_base58());
}

}  // namespace

// The version must match exactly unless the peer is already in relay_server_peers.
// handle_identify_received reaches handle_relay_server only after this check, so a peer with a
// foreign version does not get in merely by offering the relay hop protocol.
bool is_admitted(NetworkTaskState& st, const PeerId& peer, const p2p::identify::Info& info) {
  return info.protocol_version == core::kProtocolVersion || in_set(st.shared->relay_server_peers, peer);
}

bool handle_identify_received(NetworkTaskState& st, const PeerId& peer, const p2p::identify::Info& info) {
  log::info(kIdentifyLog, "Identify: peer {} protocols: {}, listen_addrs: {}", short_peer_id(peer),
            protocols_text(info.protocols), addrs_text(info.listen_addrs));
  log::info(kIdentifyLog, "Identify observed_addr from {}: {}", short_peer_id(peer),
            text_or_none(multiaddr_text(info.observed_addr)));
  // Has to come before the steps below: a refused peer would otherwise gain a desktop mark, a
  // registry entry or a place in the routing table.
  if (!is_admitted(st, peer, info)) {
    refuse_foreign_peer(st, peer, info);
    return false;
  }
  mark_desktop(st, peer, info);
  upgrade_to_lan(st, peer, info.listen_addrs);
  register_storage_peer(st, peer, info);
  const bool relay = supports_relay_hop(info.protocols);
  if (info.observed_addr) handle_observed_addr(st, peer, *info.observed_addr);
  // Runs for every admitted record, so addresses announced later are picked up too; mark_desktop
  // enters connection addresses only when the mark is new.
  add_routable_addrs(st, peer, info.listen_addrs);
  if (relay) handle_relay_server(st, peer, info.listen_addrs);
  return true;
}

void handle_observed_addr(NetworkTaskState& st, const PeerId& peer, const p2p::Multiaddr& observed) {
  const std::string text = observed.to_string();
  // Malformed and private addresses return from their cases, so the status line after the switch
  // is reached only with an address that was registered.
  switch (classify_observed_addr(observed, listen_ports(st.swarm->listen_addresses()))) {
    case ObservedAddr::malformed:
      log::warn(kIdentifyLog, "Rejected malformed observed_addr from {}: {}", short_peer_id(peer), text);
      return;
    case ObservedAddr::private_:
      return;
    case ObservedAddr::unsplit:
      log::info(kIdentifyLog, "Adding external address: {}", text);
      st.swarm->add_external_address(observed);
      break;
    case ObservedAddr::stable:
      log::info(kIdentifyLog, "Adding external address (stable): {}", text);
      st.swarm->add_external_address(observed);
      break;
    case ObservedAddr::ephemeral: {
      const auto parts = listen_addr_parts(observed);
      if (!parts) return;  // classified as splitting; kept for safety
      // The port is left out of the key on purpose. If a peer sees us on port 40001 and another
      // later on 40002, with the same IP and transport, both share one key and the second mapping
      // replaces the first.
      const std::pair<std::string, std::string> key{parts->ip, std::string(parts->transport)};
      auto& book = st.identify.ephemeral_external_addrs;
      if (const auto* previous = book.find(key)) {
        // An unchanged mapping is not removed, only stored and added again, so the external
        // address does not vanish in between.
        if (*previous != observed) {
          log::info(kIdentifyLog, "Replacing ephemeral external address {} -> {}", previous->to_string(),
                    text);
          st.swarm->remove_external_address(*previous);
        }
      } else {
        log::info(kIdentifyLog, "Adding external address (ephemeral): {}", text);
      }
      // A mapping pushed out of the book is withdrawn from the swarm as well, or it would stay
      // advertised with nothing left to replace it.
      if (auto evicted = book.store(key, observed)) st.swarm->remove_external_address(*evicted);
      st.swarm->add_external_address(observed);
      break;
    }
  }
  update_network_status(st.shared->network_status, "External Address", "ok", "IP publica: " + text);
}

void handle_relay_server(NetworkTaskState& st, const PeerId& peer,
                         const std::vector<p2p::Multiaddr>& listen_addrs) {
  log::info(kIdentifyLog, "Peer {} detected as BOOTSTRAP/RELAY server", short_peer_id(peer));
  // Becomes true only when the peer enters the set for the first time, so show_relay_server takes
  // it off the direct connection count once and not on every record.
  bool new_relay = false;
  if (st.shared->relay_server_peers)
    new_relay = st.shared->relay_server_peers->with([&](PeerIdSet& s) { return s.insert(peer).second; });
  // Comes before the address check, so a relay without a public address still appears on the
  // status page.
  show_relay_server(st, peer, new_relay, listen_addrs);

  const auto relay_addr = first_routable_tcp_addr(listen_addrs);
  if (!relay_addr) {
    log::warn(kIdentifyLog, "No public address found for relay server {}", short_peer_id(peer));
    return;
  }
  std::string base = relay_addr->to_string();
  // The announced address may already end in the peer's id. It is cut off here because the circuit
  // address adds it again: a base ending in /tcp/4001/p2p/X is cut to /tcp/4001 and becomes
  // /tcp/4001/p2p/X/p2p-circuit.
  if (auto at = base.find("/p2p/"); at != std::string::npos) base.resize(at);
  // There is one slot: the latest relay with a routable address replaces the one before.
  st.identify.relay_server_info = RelayServerInfo{peer, base};
  log::info(kIdentifyLog, "Saved relay server info: peer={}, base={}", short_peer_id(peer), base);

  auto parsed = p2p::Multiaddr::parse(base + "/p2p/" + peer.to_base58() + "/p2p-circuit");
  const p2p::Multiaddr circuit = parsed ? std::move(*parsed) : *relay_addr;
  log::info(kIdentifyLog, "Listening on relay circuit: {}", circuit.to_string());
  listen_through_relay(st, circuit);
}

bool refuse_filtered_connection(NetworkTaskState& st, const PeerId& peer, p2p::ConnectionId connection) {
  // A peer refused earlier but since recorded as a relay server keeps its connection, in line with
  // is_admitted.
  if (!st.identify.filtered_peers.contains(peer) || in_set(st.shared->relay_server_peers, peer)) return false;
  st.swarm->close_connection(connection);
  return true;
}

void forget_closed_connection(NetworkTaskState& st, const PeerId& peer, p2p::ConnectionId connection,
                              std::uint32_t remaining) {
  // Ping failures are counted per connection and go with each one; the desktop mark belongs to the
  // peer and waits for its last connection.
  st.identify.ping_failures.erase(connection);
  if (remaining > 0 || !st.shared->desktop_peer_ids) return;
  const bool removed = st.shared->desktop_peer_ids->with([&](PeerIdSet& s) { return s.erase(peer) > 0; });
  if (removed && st.shared->peers_changed) st.shared->peers_changed->store(true);
}

}  // namespace qb::desktop
