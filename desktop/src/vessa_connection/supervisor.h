// The connection supervisor: keeps live connections to the storage-role peers that the
// node backs its media up to. Every 10 s it lists the registry's storage peers with a dialable
// address, redials the disconnected ones with a growing back-off (one address after
// another), beats each connected one with an empty has-CIDs query, and closes and redials
// by another address a connection that stops answering (a zombie). Supervisor owns its
// maps and is used by one task; the heartbeats run as their own short tasks and share only
// the health table, behind its lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/src/runtime.h"
#include "core/src/node/address_rules.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/swarm_task/peer_health.h"

namespace qb::desktop::vessa_connection {

inline constexpr const char* kConnLog = "quillbeam_desktop::vessa_connection";

inline constexpr Duration kFirstPassDelay = std::chrono::seconds(3);
inline constexpr Duration kTick = std::chrono::seconds(10);
inline constexpr Duration kHeartbeatSpacing = std::chrono::seconds(15);
inline constexpr Duration kActivityWindow = std::chrono::seconds(45);
inline constexpr std::uint32_t kZombieMisses = 2;
inline constexpr std::uint32_t kForgetFailures = 12;

// The wait before the next dial after `failures` unanswered ones: 0, 15, 45, 120, 300 s,
// then 600 s.
Duration redial_backoff(std::uint32_t failures);

// The addresses the supervisor dials for a peer, local ones first, then public, then
// relayed through a known relay. A private, loopback or link-local address is taken only
// when the peer reported it in its own Identify in this run: anyone can announce one.
std::vector<Multiaddr> supervised_addrs(const core::vessa::VessaPeer& peer, const core::RelaySet& relays);

struct PeerHealth {
  std::optional<TimePoint> last_ok;
  std::uint32_t misses = 0;
};
using HealthTable = Guarded<std::unordered_map<PeerId, PeerHealth>>;

struct BackupPeerState {
  std::vector<Multiaddr> addrs;
  TimePoint last_dial{};
  std::uint64_t dial_count = 0;
  std::uint32_t failures = 0;
};

struct SupervisorInputs {
  NetworkHandle net;
  AsyncCell<core::vessa::VessaRegistry> registry;
  Cell<DeadPeers> dead_peers;
  Cell<PeerIdSet> relays;
  PeerId own;
};

// One beat: the probe, the health entry, the registry's reachability, the log line of a
// missed beat.
Task<void> vessa_heartbeat(PeerId peer, NetworkHandle net, std::shared_ptr<HealthTable> health,
                           AsyncCell<core::vessa::VessaRegistry> registry);

class Supervisor {
 public:
  explicit Supervisor(SupervisorInputs in);
  Task<void> pass();

  const std::map<PeerId, BackupPeerState>& backup_peers() const { return backup_peers_; }
  const std::shared_ptr<HealthTable>& health() const { return health_; }
  const std::unordered_map<PeerId, TimePoint>& last_heartbeat() const { return last_heartbeat_; }

 private:
  SupervisorInputs in_;
  Clock& clock_;
  std::map<PeerId, BackupPeerState> backup_peers_;
  std::unordered_map<PeerId, TimePoint> last_heartbeat_;
  std::shared_ptr<HealthTable> health_ = std::make_shared<HealthTable>();
};

// The task body: the start line, 3 s, then a pass on every 10 s tick (missed ticks are
// skipped). Never returns.
Task<void> run_vessa_connection_supervisor(SupervisorInputs in);

}  // namespace qb::desktop::vessa_connection
