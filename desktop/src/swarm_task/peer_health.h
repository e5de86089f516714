// How failed dials mark a peer dead for a growing period, so that the node stops spending
// dials and routing-table places on peers that stay unreachable. Pure functions over one
// record; the network task keeps one record per dialed peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/src/clock.h"
#include "p2p/src/core/peer_id.h"

namespace qb::desktop {

struct PeerHealth {
  std::optional<TimePoint> window_started;
  std::optional<TimePoint> dead_until;
  std::uint32_t consecutive_failures = 0;  // since the last established connection
  std::uint32_t window_failures = 0;       // inside the current window
  std::uint32_t generation = 0;            // dead periods since the dead state was last cleared
  std::optional<TimePoint> last_failure;   // for dropping records nobody needs any more
};

// The end of the dead period of every peer in one: what the network task shares of its
// health records with the tasks that dial on their own (the rendezvous loop).
using DeadPeers = std::unordered_map<p2p::PeerId, TimePoint>;

inline constexpr Duration kFailureWindow = std::chrono::seconds(300);
inline constexpr std::uint32_t kFailuresBeforeDead = 4;
inline constexpr Duration kFirstDeadPeriod = std::chrono::seconds(300);
inline constexpr Duration kLongestDeadPeriod = std::chrono::seconds(3600);
// A record with no dead period running and no failure for this long is dropped.
inline constexpr Duration kHealthRecordIdle = std::chrono::hours(1);

// 300 s doubled per earlier dead period, at most 3600 s: 300, 600, 1200, 2400, 3600, ...
Duration dead_period(std::uint32_t generation);

// Counts one outbound failure at `now`; true when it marks the peer dead (its fourth
// consecutive failure or later, outside a running dead period).
bool record_dial_failure(PeerHealth& h, TimePoint now);

// An established connection: the streak and window end; a peer still inside its dead
// period keeps that period and its generation.
void clear_failure_streak(PeerHealth& h, TimePoint now);

bool is_dead(const PeerHealth& h, TimePoint now);

// No dead period running and no failure in the last hour.
bool is_idle_health_record(const PeerHealth& h, TimePoint now);

}  // namespace qb::desktop
