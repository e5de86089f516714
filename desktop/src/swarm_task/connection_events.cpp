#include "desktop/src/swarm_task/connection_events.h"

#include <fmt/format.h>

#include "base/src/log.h"
#include "core/src/node/address_rules.h"
#include "desktop/src/discovery/peer_books.h"
#include "desktop/src/swarm_task/bootstrap_reconnect.h"
#include "desktop/src/swarm_task/command_executor.h"
#include "desktop/src/swarm_task/event_dispatch.h"
#include "desktop/src/swarm_task/known_peers.h"
#include "desktop/src/swarm_task/media_v1.h"
#include "desktop/src/swarm_task/network_start.h"
#include "desktop/src/swarm_task/peer_identify.h"
#include "desktop/src/swarm_task/status_entries.h"
#include "desktop/src/swarm_task/sync_exchange.h"
#include "desktop/src/swarm_task/vessa_query.h"

namespace qb::desktop {

namespace {

constexpr const char* kConnLog = "quillbeam_desktop::network";
namespace se = p2p::swarm_event;

std::string before_first_p2p(std::string_view addr) {
  const auto at = addr.find("/p2p");
  return std::string(addr.substr(0, at));
}

void set_changed_if(NetworkTaskState& st, bool changed) {
  if (changed) st.shared->peers_changed->store(true);
}

// The first bootstrap entry naming the peer, else the first pending or failed one whose
// address matches the connection's, becomes "ok".
void mark_bootstrap_ok(NetworkStatus& status, const PeerId& peer, const std::string& remote) {
  const std::string id = peer.to_base58();
  for (auto& e : status.bootstrap_entries) {
    if (e.peer_id == id) {
      e.status = "ok";
      return;
    }
  }
  const std::string remote_base = before_first_p2p(remote);
  for (auto& e : status.bootstrap_entries) {
    if (e.status != "fail" && e.status != "pending") continue;
    const std::string url_base = before_first_p2p(e.url);
    if (url_base.empty()) continue;
    if (remote.find(url_base) != std::string::npos || url_base.find(remote_base) != std::string::npos) {
      e.status = "ok";
      e.peer_id = id;
      return;
    }
  }
  log::debug(kConnLog, "Bootstrap peer {} connected but no matching entry found", id);
}

// Remembers a live bootstrap node's public direct address in both bootstrap books. Lines
// of nodes that are down stay: the book is pruned only by the start-up's rule for lines
// failing a whole day, never here.
void save_live_bootstrap(NetworkTaskState& st, const PeerId& peer, const std::string& remote) {
  const auto dir = st.shared->data_dir;
  const std::string line = before_first_p2p(remote) + "/p2p/" + peer.to_base58();
  if (core::is_private_addr(line)) return;
  auto write = [dir, line] {
    discovery::append_peer_address(dir / kBootstrapBook, line);
    discovery::append_peer_address(dir / kBootstrapAliveBook, line);
    log::info(kConnLog, "[BOOTSTRAP] Saved live bootstrap: {}", line.substr(0, 60));
  };
  if (st.blocking) {
    asio::post(*st.blocking, std::move(write));
  } else {
    write();
  }
}

Task<void> directory_request_at(NetworkHandle net, PeerId peer, TimePoint at) {
  co_await net.clock().sleep_until(at);
  co_await net.request_directory(peer, 0);
  log::info(kConnLog, "[DIR-SYNC] Requested directory from new peer {}", peer.to_base58());
}

}  // namespace

void request_directory_from_new_peer(const NetworkHandle& net, PeerId peer, TimePoint at) {
  asio::co_spawn(net.executor(), directory_request_at(net, std::move(peer), at), asio::detached);
}

bool is_direct_route(std::string_view remote) { return connection_label(remote).starts_with("DIRECT:"); }

void recount_connections(NetworkTaskState& st) {
  const PeerIdSet relays = snapshot(st.shared->relay_server_peers);
  std::uint32_t direct = 0, relayed = 0;
  for (const auto& [peer, conns] : st.peer_connections) {
    if (relays.contains(peer)) continue;
    for (const auto& [id, entry] : conns) (entry.label.starts_with("DIRECT:") ? direct : relayed) += 1;
  }
  st.shared->network_status->with([&](NetworkStatus& s) {
    s.direct_connections = direct;
    s.relay_connections = relayed;
    if (relayed > 0) s.relay_active = true;
  });
}

void on_connection_established(const se::ConnectionEstablished& e, NetworkTaskState& st) {
  // A foreign node dropped by Identify stays out, unless it is a bootstrap node.
  if (refuse_filtered_connection(st, e.peer, e.connection_id)) return;
  const auto now = st.clock->now();
  const std::string remote = e.endpoint.remote_address().to_string();
  const bool direct = is_direct_route(remote);
  const char* direction = e.endpoint.dialer ? "outbound" : "inbound";
  const char* route = direct ? "DIRECT" : "RELAY";

  set_changed_if(st, st.shared->connected_peers->with([&](PeerIdSet& s) { return s.insert(e.peer).second; }));
  // The peer list and the hubra status entries show every live peer.
  st.shared->listed_peers->with([&](PeerIdSet& s) { s.insert(e.peer); });
  if (auto h = st.failures.peer_health.find(e.peer); h != st.failures.peer_health.end())
    clear_failure_streak(h->second, now);
  log::info(kConnLog, "CONNECTION OK [{}] [{}] [conn={}]: peer {} via {} (total to peer: {})", direction,
            route, e.connection_id, e.peer.to_base58(), remote, e.num_established);

  auto& conns = st.peer_connections[e.peer];
  conns.insert_or_assign(e.connection_id, ConnectionEntry{connection_label(remote), now});
  const bool bootstrap = snapshot(st.shared->relay_server_peers).contains(e.peer);
  if (conns.size() > (bootstrap ? 2u : 1u))
    close_duplicate_connections(*st.swarm, conns, e.peer, bootstrap ? 2 : 1, now);

  if (bootstrap) {
    st.shared->network_status->with([&](NetworkStatus& s) {
      s.relay_active = true;
      mark_bootstrap_ok(s, e.peer, remote);
    });
    if (direct && remote.find("/p2p-circuit") == std::string::npos) save_live_bootstrap(st, e.peer, remote);
  }
  recount_connections(st);
  update_network_status(st.shared->network_status, fmt::format("{} → {}", route, short_peer_id(e.peer)), "ok",
                        fmt::format("[{}] {}", direction, remote));

  // Peers of a known role go into the routing table with the address we dialed. An accepted
  // connection's remote address is the peer's source port, which nobody listens on and which
  // the table would hand on to every node that asks; Identify enters its listen address.
  const bool known_role = bootstrap || snapshot(st.shared->hubra_peer_ids).contains(e.peer) ||
                          snapshot(st.shared->desktop_peer_ids).contains(e.peer);
  if (known_role && e.endpoint.dialer) st.behaviour.kademlia->add_address(e.peer, e.endpoint.remote_address());

  if (now - st.last_kad_bootstrap >= kKadBootstrapThrottle) {
    if (auto r = st.behaviour.kademlia->bootstrap()) {
      st.last_kad_bootstrap = now;
      log::info(kConnLog, "Kademlia bootstrap triggered (throttled)");
    } else {
      log::warn(kConnLog, "Kademlia bootstrap failed: {}", r.error().text());
    }
  }

  std::size_t loose = 0;
  const PeerIdSet hubras = snapshot(st.shared->hubra_peer_ids);
  const PeerIdSet relays = snapshot(st.shared->relay_server_peers);
  for (const auto& p : st.swarm->connected_peers()) loose += !relays.contains(p) && !hubras.contains(p);
  log::info(kConnLog, "[PEERS] desktop_users={} loose_user_peers={} (loose excludes bootstrap+hubra only)",
            snapshot(st.shared->desktop_peer_ids).size(), loose);

  if (!bootstrap) retry_failed_media_from(st, e.peer);

  // Each new peer is asked for the directory shortly after, at most once per 300 s.
  auto asked = st.last_directory_request.find(e.peer);
  if (asked == st.last_directory_request.end() || now - asked->second >= kDirectoryRequestInterval) {
    st.last_directory_request.insert_or_assign(e.peer, now);
    request_directory_from_new_peer(st.shared->network, e.peer, now + kDirectoryRequestDelay);
  }

  if (bootstrap) {
    log::debug(kConnLog, "[AUTO-SYNC] Skipping sync for bootstrap server {}", e.peer.to_base58());
  } else {
    start_auto_sync(st, e.peer);
  }

  // A peer met over a public direct connection that we dialed goes into the known-peer book
  // once it shows it belongs to the network; an accepted one came from a port it does not
  // listen on.
  if (!bootstrap && direct && e.endpoint.dialer && !core::is_private_addr(remote) &&
      remote.find("/p2p-circuit") == std::string::npos)
    persist_known_peer(st, remote, e.peer);
}

void on_connection_closed(const se::ConnectionClosed& e, NetworkTaskState& st) {
  const std::size_t remaining = e.num_established;
  log::info(kConnLog, "CONNECTION CLOSED [conn={}]: peer {} cause: {} (remaining to peer: {})",
            e.connection_id, e.peer.to_base58(), e.cause.value_or(""), remaining);
  if (remaining == 0) {
    set_changed_if(st, st.shared->connected_peers->with([&](PeerIdSet& s) { return s.erase(e.peer) > 0; }));
    st.shared->listed_peers->with([&](PeerIdSet& s) { s.erase(e.peer); });
  }
  if (auto it = st.peer_connections.find(e.peer); it != st.peer_connections.end()) {
    it->second.erase(e.connection_id);
    if (it->second.empty()) st.peer_connections.erase(it);
  }
  recount_connections(st);
  forget_closed_connection(st, e.peer, e.connection_id, e.num_established);
  if (remaining > 0) return;
  st.chunk_send_failures.erase(e.peer);
  st.media_timeout_strikes.erase(e.peer);

  if (snapshot(st.shared->relay_server_peers).contains(e.peer)) {
    const std::string id = e.peer.to_base58();
    st.shared->network_status->with([&](NetworkStatus& s) {
      for (auto& entry : s.bootstrap_entries)
        if (entry.peer_id == id) entry.status = "fail";
      const bool any_ok = std::any_of(s.bootstrap_entries.begin(), s.bootstrap_entries.end(),
                                      [](const EndpointStatus& x) { return x.status == "ok"; });
      if (!any_ok) s.relay_active = false;
    });
    update_network_status(st.shared->network_status, "Circuit Relay v2", "fail",
                          "Desconectado - reconectando...");
    log::info(kConnLog, "Bootstrap disconnected, starting reconnect loop...");
    start_bootstrap_reconnect(st.shared->data_dir, st.shared->network_status, st.shared->network);
  } else {
    st.failures.relay_dial_attempts.erase(e.peer);
  }

  if (auto counts = try_remove_from_registry(*st.shared, e.peer); counts && counts->first != counts->second)
    log::info(kConnLog,
              "[VESSA] Drained offline Vessa {} from registry on ConnectionClosed ({} → {} entries)",
              short_peer_id(e.peer), counts->first, counts->second);
}

}  // namespace qb::desktop
