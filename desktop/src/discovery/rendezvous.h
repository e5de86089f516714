// The rendezvous loop keeps the node reconnected to the ordinary peers it has met: every
// 30 s (first 5 s after its start) one pass dials the saved peers of known_peers.txt by
// their saved address and the peers heard from over gossip (the runtime targets) by peer id,
// at most 12 dials a pass, each peer with its own growing back-off. Connected peers, relay
// and bootstrap servers, hubra nodes, storage-role peers and peers the network task holds
// dead are left alone.
//
// One task on a strand of the shared runtime (its collector of targets and its passes share
// the target set and the back-off table, which belong to it alone). It reaches the network
// only through the network handle, waiting for room for each dial; it holds the shared sets'
// locks only to copy them.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/src/channel.h"
#include "base/src/clock.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/swarm_task/peer_health.h"

namespace qb::desktop::discovery {

inline constexpr Duration kRendezvousFirstDelay = std::chrono::seconds(5);
inline constexpr Duration kRendezvousPeriod = std::chrono::seconds(30);
inline constexpr std::size_t kRendezvousDialsPerPass = 12;
// A back-off entry without an attempt for this long is forgotten.
inline constexpr Duration kRendezvousForget = std::chrono::hours(3);
// Runtime targets kept at most; past it the oldest goes.
inline constexpr std::size_t kRendezvousMaxTargets = 1024;
// Places in the channel of runtime targets; the network task drops a target when it is full.
inline constexpr std::size_t kRendezvousTargetQueue = 4096;

// The wait after a peer's `attempts` attempts: 0, 60, 180, 300, 600, then 1800 s.
Duration rendezvous_backoff(std::uint32_t attempts);

struct DialBackoff {
  TimePoint last_attempt{};
  std::uint32_t attempts = 0;
};

// What one pass found and did.
struct RendezvousPass {
  std::size_t connected = 0;
  std::size_t saved = 0;    // entries normalize_peer_file returned
  std::size_t runtime = 0;  // runtime targets left after the connected and excluded went
  std::uint64_t fired = 0;
  std::uint64_t backoff_skips = 0;
  std::uint64_t dead_skips = 0;
  std::size_t tracked = 0;      // back-off entries after the pass
  std::vector<PeerId> dialled;  // in the order of the dials
};

struct RendezvousInputs {
  std::filesystem::path data_dir;
  NetworkHandle network;
  // The peers the network task heard gossip from.
  Channel<PeerId> targets;
  Cell<PeerIdSet> relay_server_peers;
  Cell<PeerIdSet> hubra_peer_ids;
  AsyncCell<core::vessa::VessaRegistry> vessa_registry;
  Cell<DeadPeers> dead_peers;
  Clock* clock = &Clock::real();
  // Where the peer book is read and tidied; null does it in place.
  asio::thread_pool* blocking = nullptr;
  // Told every pass (tests).
  std::function<void(const RendezvousPass&)> on_pass = {};
};

// The target set and back-off table of one loop, with its passes.
class Rendezvous {
 public:
  explicit Rendezvous(RendezvousInputs inputs) : in_(std::move(inputs)) {}

  // A peer announced on the targets channel.
  void on_target(const PeerId& peer);
  // One dial pass at the clock's now.
  Task<RendezvousPass> pass();

  const std::unordered_map<PeerId, DialBackoff>& backoff() const { return backoff_; }
  std::size_t target_count() const { return target_order_.size(); }
  RendezvousInputs& inputs() { return in_; }

 private:
  bool is_dead(const PeerId& peer, TimePoint now) const;
  bool backing_off(const PeerId& peer, TimePoint now) const;
  void count_attempt(const PeerId& peer, TimePoint now);
  void drop_target(const PeerId& peer);

  RendezvousInputs in_;
  std::deque<PeerId> target_order_;  // oldest announcement first
  std::unordered_set<PeerId> targets_;
  std::unordered_map<PeerId, DialBackoff> backoff_;
};

// Logs its start, then runs the passes (late ticks skipped) for the life of the process.
Task<void> run_rendezvous_loop(RendezvousInputs inputs);

}  // namespace qb::desktop::discovery
