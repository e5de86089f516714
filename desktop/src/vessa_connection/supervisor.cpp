/*
 * Keeps storage peers connected by repeated passes over a private table of them. Each pass
 * refreshes that table from the registry, credits recent traffic, closes connections with too many
 * missed heartbeats, dials absent peers, starts heartbeats and finally forgets lost peers.
 * Heartbeats run as separate tasks and write their misses to the shared health table, where a
 * later pass reads them. Closing comes before dialing so that a closed peer can be redialed in the
 * same pass.
 */
#include "desktop/src/vessa_connection/supervisor.h"

#include <algorithm>
#include <unordered_set>

#include "base/src/log.h"

namespace qb::desktop::vessa_connection {

namespace {

// Addresses that name this host, the link or a private network.
bool is_local_addr(std::string_view a) {
  return core::is_private_addr(a) || core::is_lan_addr(a) ||
         a.find("/ip4/169.254.") != std::string_view::npos || a.find("/ip6/fe80") != std::string_view::npos;
}

// Truncates, so 14.9 s counts as 14 and does not yet satisfy a 15 s wait; a negative span becomes
// 0.
std::uint64_t whole_seconds(Duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

}  // namespace

// Zero failures means no wait, one means 15 s, four 300 s, and five or more stay at 600 s.
Duration redial_backoff(std::uint32_t failures) {
  static constexpr std::int64_t kTable[] = {0, 15, 45, 120, 300};
  return std::chrono::seconds(failures < 5 ? kTable[failures] : 600);
}

std::vector<Multiaddr> supervised_addrs(const core::vessa::VessaPeer& peer, const core::RelaySet& relays) {
  const std::unordered_set<std::string> reported(peer.identify_addrs.begin(), peer.identify_addrs.end());
  std::vector<Multiaddr> local;
  std::vector<std::string> others;
  for (const auto& text : peer.multiaddrs) {
    if (text.find("/p2p-circuit") == std::string::npos && is_local_addr(text)) {
      if (!reported.contains(text)) continue;
      if (auto ma = Multiaddr::parse(text)) local.push_back(std::move(*ma));
    } else {
      others.push_back(text);
    }
  }
  auto rest = core::filter_dialable_addrs(others, relays);
  local.insert(local.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return local;
}

// Parameters are taken by value so that the coroutine owns them across its suspensions.
Task<void> vessa_heartbeat(PeerId peer, NetworkHandle net, std::shared_ptr<HealthTable> health,
                           AsyncCell<core::vessa::VessaRegistry> registry) {
  const bool good = co_await net.ping_vessa_peer(peer);
  Clock& clock = net.clock();
  bool zombie = false;
  std::optional<std::uint64_t> since_ok;
  health->with([&](std::unordered_map<PeerId, PeerHealth>& table) {
    PeerHealth& h = table[peer];
    const TimePoint now = clock.now();
    if (good) {
      h.last_ok = now;
      h.misses = 0;
    } else {
      // Saturates instead of wrapping to 0, which would make a silent peer look healthy.
      if (h.misses < UINT32_MAX) ++h.misses;
      zombie = h.misses >= kZombieMisses;
    }
    if (h.last_ok) since_ok = whole_seconds(now - *h.last_ok);
  });
  {
    // Misses below kZombieMisses leave the reachability as it was; only a success or a zombie
    // verdict changes it.
    auto locked = co_await registry->lock();
    if (good)
      locked->set_reachability(peer, core::vessa::Reachability::Open);
    else if (zombie)
      locked->set_reachability(peer, core::vessa::Reachability::Closed);
  }
  if (!good)
    log::info(kConnLog, "[VESSA-CONN] latido perdido a {} (zombi={}, último OK hace {}s)", peer.to_base58(),
              zombie, since_ok ? fmt::format("Some({})", *since_ok) : std::string("None"));
}

// The clock is read from in_ because `in` has already been moved from, so in_ must be declared
// before clock_.
Supervisor::Supervisor(SupervisorInputs in) : in_(std::move(in)), clock_(in_.net.clock()) {}

// The peer and heartbeat tables are used here without a lock, so passes must not overlap; the run
// loop awaits each one before starting the next.
Task<void> Supervisor::pass() {
  const core::RelaySet relays = in_.relays->get();
  std::vector<core::vessa::VessaPeer> registry;
  {
    // Desktop peers known only from their Identify serve the storage query too, but back
    // nothing up: only storage peers are supervised.
    auto locked = co_await in_.registry->lock();
    registry = locked->storage_peers();
  }
  PeerIdSet seen;
  for (const auto& p : registry) {
    if (p.peer_id == in_.own) continue;
    auto addrs = supervised_addrs(p, relays);
    // Skipping here keeps every stored address list non-empty, which the modulo in the dial step
    // relies on. A known peer keeps its earlier addresses but counts as unseen.
    if (addrs.empty()) continue;
    seen.insert(p.peer_id);
    auto it = backup_peers_.find(p.peer_id);
    // A known peer gets only new addresses; its backoff and address rotation carry on.
    if (it == backup_peers_.end())
      backup_peers_.emplace(p.peer_id, BackupPeerState{std::move(addrs), clock_.now(), 0, 0});
    else
      it->second.addrs = std::move(addrs);
  }
  if (backup_peers_.empty()) co_return;

  const auto listed = co_await in_.net.connected_peers();
  PeerIdSet connected(listed.begin(), listed.end());
  const TimePoint pass_time = clock_.now();

  // Healthy by activity.
  std::vector<PeerId> active;
  for (const auto& [peer, state] : backup_peers_)
    if (connected.contains(peer) && in_.net.contacted_within(peer, kActivityWindow)) active.push_back(peer);
  if (!active.empty()) {
    health_->with([&](std::unordered_map<PeerId, PeerHealth>& table) {
      for (const auto& peer : active) {
        auto& h = table[peer];
        h.last_ok = pass_time;
        h.misses = 0;
      }
    });
  }

  // Zombies.
  std::vector<PeerId> zombies;
  // Collected first and closed afterwards, since the disconnect has to be awaited and this
  // callback cannot suspend.
  health_->with([&](const std::unordered_map<PeerId, PeerHealth>& table) {
    for (const auto& [peer, state] : backup_peers_) {
      if (!connected.contains(peer)) continue;
      auto h = table.find(peer);
      if (h != table.end() && h->second.misses >= kZombieMisses) zombies.push_back(peer);
    }
  });
  for (const auto& peer : zombies) {
    log::info(kConnLog, "[VESSA-CONN] conexión zombi a {} — cierro y reconecto por otro camino",
              peer.to_base58());
    co_await in_.net.disconnect_peer(peer);
    // Removing the peer from the snapshot lets the dial loop below treat it as absent.
    connected.erase(peer);
    last_heartbeat_.erase(peer);
    // Without this reset the old misses could condemn the new connection on the next pass.
    health_->with([&](std::unordered_map<PeerId, PeerHealth>& table) { table[peer].misses = 0; });
    auto& state = backup_peers_.at(peer);
    // Moves on to the next address: with three addresses, a count of 0 becomes 1 and selects the
    // second. Zero failures means zero backoff, so the redial needs no wait.
    ++state.dial_count;
    state.failures = 0;
    state.last_dial = pass_time;
  }

  // Dials.
  std::size_t dials = 0;
  for (auto& [peer, state] : backup_peers_) {
    if (connected.contains(peer)) {
      state.dial_count = 0;
      state.failures = 0;
      continue;
    }
    // An entry blocks dialing only while its time lies ahead of this pass; expired ones are
    // ignored.
    const bool dead = in_.dead_peers->with([&](const DeadPeers& d) {
      auto it = d.find(peer);
      return it != d.end() && it->second > pass_time;
    });
    if (dead) continue;
    if (whole_seconds(pass_time - state.last_dial) < whole_seconds(redial_backoff(state.failures))) continue;
    // Rotates through the addresses: a count of 4 with three addresses selects index 1.
    const Multiaddr& addr = state.addrs[state.dial_count % state.addrs.size()];
    co_await in_.net.add_peer_address(peer, addr);
    co_await in_.net.dial(addr);
    ++state.dial_count;
    state.last_dial = pass_time;
    // Each dial counts as a failure in advance; a later pass that finds the peer connected clears
    // the count.
    if (state.failures < UINT32_MAX) ++state.failures;
    ++dials;
  }

  // Heartbeats.
  for (const auto& [peer, state] : backup_peers_) {
    if (!connected.contains(peer)) continue;
    auto beat = last_heartbeat_.find(peer);
    if (beat != last_heartbeat_.end() &&
        whole_seconds(pass_time - beat->second) < whole_seconds(kHeartbeatSpacing))
      continue;
    // Stamped before the ping starts, so a slow ping does not trigger another on the next pass.
    // Peers dialed in this pass are not in the snapshot and wait for a later one.
    last_heartbeat_[peer] = pass_time;
    // Captures copies because the task can outlive this pass.
    spawn_logged(in_.net.executor(), "[VESSA-CONN]",
                 [peer, net = in_.net, health = health_, registry = in_.registry]() {
                   return vessa_heartbeat(peer, net, health, registry);
                 });
  }

  // Forgetting; the peer's beat and health entries go with it.
  for (auto it = backup_peers_.begin(); it != backup_peers_.end();) {
    const PeerId& peer = it->first;
    // All three conditions must hold, so a peer still listed with usable addresses is retried
    // indefinitely. `peer` refers into the entry, which is why the entry is erased last.
    if (!connected.contains(peer) && !seen.contains(peer) && it->second.failures >= kForgetFailures) {
      last_heartbeat_.erase(peer);
      health_->with([&](std::unordered_map<PeerId, PeerHealth>& table) { table.erase(peer); });
      it = backup_peers_.erase(it);
    } else {
      ++it;
    }
  }

  if (dials > 0)
    log::info(kConnLog, "[VESSA-CONN] {} Vessa(s) de respaldo; {} dial(s) de reconexión esta pasada",
              backup_peers_.size(), dials);
}

Task<void> run_vessa_connection_supervisor(SupervisorInputs in) {
  log::info(kConnLog, "[VESSA-CONN] Supervisor de conexión al Vessa iniciado (tick={}s)", 10);
  Clock& clock = in.net.clock();
  Supervisor s(std::move(in));
  co_await clock.sleep_for(kFirstPassDelay);
  Interval ticks(clock, kTick, Duration::zero(), MissedTicks::Skip);
  for (;;) {
    co_await ticks.tick();
    // An exception costs only the rest of this pass; steps already taken stand and the loop goes
    // on.
    try {
      co_await s.pass();
    } catch (const std::exception& e) {
      log::warn(kConnLog, "[VESSA-CONN] pasada fallida: {}", e.what());
    }
  }
}

}  // namespace qb::desktop::vessa_connection
