/*
 * Decides which queue positions a pass looks at, when a piece is re-verified, how long a delay its
 * CID and the node's seed give, and whether a job goes out. The window and the delay are plain
 * integer arithmetic, so equal inputs give equal results. decide_push tests facts the caller has
 * gathered, and the first hold that applies wins.
 */
#include "desktop/src/vessa_replication/push_rules.h"

namespace qb::desktop::replication {

bool in_window(std::uint64_t i, std::uint64_t n, std::uint64_t start) {
  if (n <= kWindowSize) return true;
  // Adding n first keeps the unsigned difference from wrapping below zero, while the window itself
  // wraps round the queue's end: with n 2000 and start 1800, position 1299 gives 1499 and is in,
  // 1300 gives 1500 and is out.
  return (i + n - start % n) % n < kWindowSize;
}

std::uint64_t node_seed(const p2p::PeerId& peer) {
  const Bytes& b = peer.to_bytes();
  const std::size_t from = b.size() > 8 ? b.size() - 8 : 0;
  std::uint64_t v = 0;
  for (std::size_t i = from; i < b.size(); ++i) v = (v << 8) | b[i];
  return v;
}

std::uint64_t cid_head_number(std::string_view cid) {
  std::string_view head = cid.substr(0, 16);
  if (!head.empty() && head.front() == '+') head.remove_prefix(1);
  if (head.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : head) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return 0;
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  return v;
}

std::uint64_t stagger_delay_secs(std::string_view cid, std::uint64_t seed) {
  const unsigned __int128 product =
      static_cast<unsigned __int128>(cid_head_number(cid) ^ seed) * kStaggerSpreadSecs;
  // Keeping the high half scales a 64-bit number down to the spread without a modulo: 2^63 gives
  // 90.
  return static_cast<std::uint64_t>(product >> 64);
}

bool reverify_due(bool never_verified, Duration since_verified, bool own) {
  if (never_verified) return true;
  return since_verified >= (own ? kOwnReverifyAge : kOtherReverifyAge);
}

PushDecision decide_push(const PushFacts& f) {
  if (f.since_failure && *f.since_failure < kSaturationHold) return PushDecision::saturated;
  if (f.in_flight) return PushDecision::grace;
  if (f.peer_in_flight + f.peer_accepted_this_pass >= kPerPeerCap) return PushDecision::cap;
  if (f.own ? f.own_accepted_this_pass >= kOwnPushesPerPass : f.other_accepted_this_pass >= f.other_limit)
    return PushDecision::pass_limit;
  if (f.since_first_seen < std::chrono::seconds(f.stagger_secs)) return PushDecision::stagger;
  return PushDecision::accept;
}

}  // namespace qb::desktop::replication
