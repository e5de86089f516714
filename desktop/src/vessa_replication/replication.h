// The replication of the node's own media to storage-role peers: one long-running task
// that every 5 s asks the candidate peers of each watched piece whether they hold it,
// announces missing pieces to them, re-verifies old confirmations, asks the confirming
// peers for attestations and writes the census changes, until each piece has three live
// confirmations. Replicator owns the task's state and runs one pass at a time; it is used
// by one task only. All network work goes through the network handle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/src/runtime.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/vessa_replication/census.h"
#include "desktop/src/vessa_replication/push_rules.h"

namespace qb::desktop::replication {

inline constexpr Duration kPassPeriod = std::chrono::seconds(5);
// Every 60th tick gathers the own pieces again.
inline constexpr std::uint32_t kCollectEveryTicks = 60;
inline constexpr Duration kStatsWindow = std::chrono::seconds(60);

struct ReplicationInputs {
  NetworkHandle net;
  std::shared_ptr<core::SqliteStore> store;
  std::filesystem::path data_dir;
  PeerId own;
  AsyncCell<core::vessa::VessaRegistry> registry;
  std::shared_ptr<AppHandle> app;
  // Unix milliseconds until which announcements are held (the foreground fetch sets it).
  AtomicCell<std::uint64_t> push_pause_until_ms;
  asio::thread_pool* pool = nullptr;
};

// One announcement a pass may send.
struct PushJob {
  std::string cid;
  PeerId peer;
  std::uint64_t confirmations = 0;  // live count at pass start
  std::uint64_t size = 0;
  std::string media_type;
  bool own = false;
};

// The jobs in decision order: own first, then fewer confirmations (stable); when any own
// job has no confirmation, only those.
std::vector<PushJob> order_push_jobs(std::vector<PushJob> jobs);

class Replicator {
 public:
  explicit Replicator(ReplicationInputs in);

  // Gathers the own pieces into the backup queue.
  Task<void> collect();
  // One pass; returns whether it got past the empty-queue and empty-registry checks.
  Task<bool> pass();

  // Counters of the current statistics window, for tests.
  struct Stats {
    TimePoint window_start{};
    std::uint64_t passes = 0, pushes = 0, confirmations = 0, held_grace = 0, held_cap = 0, held_sat = 0;
  };
  const Stats& stats() const { return stats_; }

 private:
  Task<void> run_queries(std::vector<std::pair<PeerId, std::vector<std::string>>> chunks,
                         std::vector<PushJob>& jobs);
  Task<void> announce(std::vector<PushJob> accepted);
  Task<void> reverify(const std::vector<std::pair<PeerId, std::vector<std::string>>>& batches);
  Task<void> ask_attestations(const std::unordered_set<std::string>& own_cids);
  void housekeeping(const std::vector<BackupPiece>& queue);
  void log_stats(const std::vector<BackupPiece>& queue, const VessaCensus& census, const PeerSet& live);

  ReplicationInputs in_;
  Clock& clock_;
  ConfirmationWriter writer_;
  std::uint64_t seed_;
  std::uint64_t cursor_ = 0;
  bool hydrated_ = false;

  std::unordered_map<std::string, TimePoint> first_seen_;
  std::unordered_map<std::string, TimePoint> last_verified_;
  std::map<std::pair<PeerId, std::string>, TimePoint> attestation_asked_;
  std::unordered_map<PeerId, TimePoint> push_failures_;
  std::unordered_map<PeerId, std::unordered_map<std::string, TimePoint>> pushes_in_flight_;
  core::vessa::VessaRegistry::ContactTimes recent_contacts_;  // never filled: excludes nobody

  // Per pass.
  std::vector<ConfirmationChange> changes_;
  std::unordered_map<std::string, std::pair<std::uint64_t, std::string>> index_;
  std::unordered_map<std::string, std::size_t> counts_;
  Stats stats_;
};

// The task body: a first collection, then a pass on every 5 s tick (missed ticks fire
// back to back), collecting again on every 60th tick. Never returns.
Task<void> run_vessa_replication(ReplicationInputs in);

}  // namespace qb::desktop::replication
