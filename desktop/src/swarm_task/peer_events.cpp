/*
 * Applies the swarm's Identify, mDNS, relay, hole-punch, AutoNAT and ping events to the task's
 * state, one handler for each kind. Only the Identify handler can wait; the others run to their
 * end without suspending. The handlers meet in the shared peer sets: relay_server_peers helps
 * decide whose mDNS addresses enter the routing table and whose failed pings are counted, and mDNS
 * events keep mdns_peers up to date.
 */
#include "desktop/src/swarm_task/peer_events.h"

#include <algorithm>
#include <limits>

#include "base/src/log.h"
#include "desktop/src/swarm_task/hubra_role.h"
#include "desktop/src/swarm_task/peer_addresses.h"
#include "desktop/src/swarm_task/peer_identify.h"
#include "desktop/src/swarm_task/peer_nat_status.h"
#include "desktop/src/swarm_task/status_entries.h"

namespace qb::desktop {

namespace {

constexpr const char* kPeerEventLog = "quillbeam_desktop::network";
// Consecutive failed pings after which a bootstrap connection counts as half-dead.
constexpr std::uint32_t kHalfDeadPingFailures = 3;

// A set that was never created counts as empty. The cell is held for this one lookup only.
bool has_member(const Cell<PeerIdSet>& set, const PeerId& peer) {
  return set && set->with([&](const PeerIdSet& s) { return s.contains(peer); });
}

// Peers whose role is known get their local addresses into the routing table.
bool has_known_role(const NetworkTaskState& st, const PeerId& peer) {
  return has_member(st.shared->relay_server_peers, peer) || has_member(st.shared->hubra_peer_ids, peer) ||
         has_member(st.shared->desktop_peer_ids, peer);
}

// Works in two passes: the first gathers the addresses by peer, the second dials, so a peer
// announced at three addresses gets one dial with all three.
void on_discovered(const p2p::mdns::event::Discovered& e, NetworkTaskState& st) {
  const PeerId& self = st.swarm->local_peer_id();
  // First-seen order, for stable log lines.
  std::vector<std::pair<PeerId, std::vector<p2p::Multiaddr>>> dial_lists;
  std::vector<PeerId> announced;
  for (const auto& [peer, addr] : e.peers) {
    if (peer == self) continue;
    // Recorded before the filters below, so a peer that is already connected, or has only circuit
    // addresses, still reaches mdns_peers.
    if (std::find(announced.begin(), announced.end(), peer) == announced.end()) announced.push_back(peer);
    if (st.behaviour.kademlia && has_known_role(st, peer)) st.behaviour.kademlia->add_address(peer, addr);
    // The dial is meant to give a direct link, so relay circuits are left out; a peer with nothing
    // else gets no dial list.
    if (addr.contains(p2p::Protocol::p2p_circuit)) continue;
    auto it =
        std::find_if(dial_lists.begin(), dial_lists.end(), [&](const auto& d) { return d.first == peer; });
    if (it == dial_lists.end()) it = dial_lists.insert(dial_lists.end(), {peer, {}});
    it->second.push_back(addr);
  }
  for (auto& [peer, addrs] : dial_lists) {
    auto conns = st.peer_connections.find(peer);
    const ConnectionMap* known = conns == st.peer_connections.end() ? nullptr : &conns->second;
    // A peer without connections passes a null map; when no answer comes back, it counts as not
    // direct and is dialled.
    if (has_direct_connection(known).value_or(false)) {
      log::debug(kPeerEventLog, "[mDNS] Rediscovered LAN peer {}, already direct — skipping dial",
                 short_peer_id(peer));
      continue;
    }
    log::info(kPeerEventLog, "[mDNS] Discovered LAN peer {}, dialing direct ({} addrs)", short_peer_id(peer),
              addrs.size());
    p2p::DialOpts opts;
    opts.peer = peer;
    opts.addresses = std::move(addrs);
    // Dials even though a connection may exist: a peer reached only through a relay would
    // otherwise not get its direct link.
    opts.condition = p2p::PeerCondition::always;
    if (auto dialed = st.swarm->dial(std::move(opts)); !dialed)
      log::warn(kPeerEventLog, "[mDNS] LAN dial dispatch failed for {}: {}", short_peer_id(peer),
                dialed.error().text());
  }
  if (st.shared->mdns_peers)
    st.shared->mdns_peers->with([&](PeerIdSet& s) { s.insert(announced.begin(), announced.end()); });
}

void on_expired(const p2p::mdns::event::Expired& e, NetworkTaskState& st) {
  if (!st.shared->mdns_peers) return;
  // Only the set changes; open connections and routing table entries stay.
  st.shared->mdns_peers->with([&](PeerIdSet& s) {
    for (const auto& entry : e.peers) s.erase(entry.first);
  });
}

void on_ping(const p2p::ping::Event& event, NetworkTaskState& st) {
  auto& failures = st.identify.ping_failures;
  // Counters are kept by connection id. Those of closed connections are dropped on every ping
  // event, so the map does not grow with past connections.
  std::erase_if(failures, [&](const auto& f) { return st.swarm->connection(f.first) == nullptr; });
  // One success clears the count, so failure, failure, success, failure leaves it at 1.
  if (event.result) {
    failures.erase(event.connection_id);
    return;
  }
  // Only connections to bootstrap and relay servers are watched: they carry the reservation.
  if (!has_member(st.shared->relay_server_peers, event.peer) || !st.swarm->connection(event.connection_id))
    return;
  std::uint32_t& count = failures[event.connection_id];
  if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  // The first and second failure end here; the third closes the connection.
  if (count < kHalfDeadPingFailures) return;
  log::warn(kPeerEventLog,
            "Closing half-dead bootstrap connection [conn={}] to peer {} after {} consecutive ping failures",
            event.connection_id, short_peer_id(event.peer), count);
  st.swarm->close_connection(event.connection_id);
  // count refers into the map, so it must not be used after this erase; the log line above reads
  // it first.
  failures.erase(event.connection_id);
}

}  // namespace

Task<void> handle_identify_event(const p2p::identify::Event& event, NetworkTaskState& state) {
  // Only what a peer says of itself counts; what we sent and the errors do not.
  const auto* received = std::get_if<p2p::identify::event::Received>(&event);
  if (!received) co_return;
  // Runs first because its verdict gates the rest: a peer it does not admit is not looked at for
  // the hubra role.
  const bool admitted = handle_identify_received(state, received->peer, received->info);
  if (!admitted) co_return;
  // Hubra detection may wait for the hubra list's lock, so it comes after the steps that
  // never wait.
  if (supports_hubra_sync(received->info.protocols))
    co_await handle_hubra_identify(state, received->peer, received->info.agent_version);
}

Task<void> handle_mdns_event(const p2p::mdns::Event& event, NetworkTaskState& state) {
  if (const auto* d = std::get_if<p2p::mdns::event::Discovered>(&event)) {
    on_discovered(*d, state);
  } else {
    // std::get throws for any other alternative, so a new kind of mDNS event needs its own branch
    // before this one.
    on_expired(std::get<p2p::mdns::event::Expired>(event), state);
  }
  co_return;
}

Task<void> handle_relay_event(const p2p::relay::ClientEvent& event, NetworkTaskState& state) {
  // The reporter gets the status cell itself, not a locked value, so this handler holds no lock;
  // the next two do the same.
  report_relay_client_event(state.shared->network_status, event);
  co_return;
}

Task<void> handle_dcutr_event(const p2p::dcutr::Event& event, NetworkTaskState& state) {
  report_hole_punch_event(state.shared->network_status, event);
  co_return;
}

Task<void> handle_autonat_event(const p2p::autonat::Event& event, NetworkTaskState& state) {
  report_autonat_event(state.shared->network_status, event);
  co_return;
}

Task<void> handle_ping_event(const p2p::ping::Event& event, NetworkTaskState& state) {
  on_ping(event, state);
  co_return;
}

}  // namespace qb::desktop
