// The rules by which one replication pass chooses what to ask and what to announce: the
// rotating window over the backup queue, when a confirmation is due for re-verification,
// the per-node stagger of other peers' pieces and the holds on an announcement. Pure
// functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/src/clock.h"
#include "p2p/src/core/peer_id.h"

namespace qb::desktop::replication {

// Pieces considered per pass once the queue is longer; the cursor grows by this per pass.
inline constexpr std::uint64_t kWindowSize = 1500;
inline constexpr Duration kOwnReverifyAge = std::chrono::seconds(7200);
inline constexpr Duration kOtherReverifyAge = std::chrono::seconds(21600);
inline constexpr Duration kInFlightGrace = std::chrono::seconds(180);
inline constexpr Duration kSaturationHold = std::chrono::seconds(30);
inline constexpr Duration kAttestationAskGap = std::chrono::seconds(240);
inline constexpr std::uint64_t kStaggerSpreadSecs = 180;
inline constexpr std::size_t kPerPeerCap = 24;
inline constexpr std::size_t kOwnPushesPerPass = 128;
inline constexpr std::size_t kOtherPushesPerPass = 24;
inline constexpr std::size_t kOtherPushesPerPassPaused = 4;
inline constexpr std::size_t kCidsPerQuery = 500;
inline constexpr std::size_t kConcurrentRequests = 10;

// Whether the piece at queue position `i` of `n` is in the window that starts at `start`
// (every piece is while the queue holds at most 1500).
bool in_window(std::uint64_t i, std::uint64_t n, std::uint64_t start);

// The last 8 bytes of the peer id's byte form, big-endian (right-aligned when shorter).
std::uint64_t node_seed(const p2p::PeerId& peer);

// The number the first 16 characters of `cid` write in hexadecimal (one leading "+"
// skipped); 0 when they are not all hexadecimal digits.
std::uint64_t cid_head_number(std::string_view cid);

// Whole seconds (0 to 179) a piece of another node waits from its first consideration:
// the high 64 bits of (head number XOR seed) × 180.
std::uint64_t stagger_delay_secs(std::string_view cid, std::uint64_t seed);

// Whether a piece is due for re-verification: never verified, or at least 7200 s (own)
// or 21600 s (other) ago.
bool reverify_due(bool never_verified, Duration since_verified, bool own);

// Why an announcement waits, or that it goes.
enum class PushDecision { accept, saturated, grace, cap, pass_limit, stagger };

// What the holds look at for one job, in the order the rules apply.
struct PushFacts {
  bool own = false;
  std::optional<Duration> since_failure;  // since the peer's last failed announcement
  bool in_flight = false;                 // this peer accepted this CID within the grace
  std::size_t peer_in_flight = 0;         // CIDs the peer accepted and has not confirmed
  std::size_t peer_accepted_this_pass = 0;
  std::size_t own_accepted_this_pass = 0;
  std::size_t other_accepted_this_pass = 0;
  std::size_t other_limit = kOtherPushesPerPass;
  Duration since_first_seen{};
  std::uint64_t stagger_secs = 0;  // 0 for an own job
};

// The first rule that holds the job, else accept.
PushDecision decide_push(const PushFacts& f);

}  // namespace qb::desktop::replication
