/*
 * Turns a run of failed dials into dead periods that lengthen with each repetition.
 * record_dial_failure extends the streak and, at the threshold, opens a period whose length comes
 * from dead_period. clear_failure_streak ends the streak on a connection and forgets the
 * generation once no period is running.
 */
#include "desktop/src/swarm_task/peer_health.h"

#include <algorithm>
#include <limits>

namespace qb::desktop {

namespace {

void add_one(std::uint32_t& n) {
  if (n < std::numeric_limits<std::uint32_t>::max()) ++n;
}

}  // namespace

Duration dead_period(std::uint32_t generation) {
  // From generation 5 on there are four doublings: 300 s * 16 = 4800 s, cut to 3600 s. The bound
  // also keeps the shift below the width of the integer.
  const std::uint32_t doublings = generation == 0 ? 0 : std::min<std::uint32_t>(generation - 1, 4);
  return std::min<Duration>(kFirstDeadPeriod * (1u << doublings), kLongestDeadPeriod);
}

bool record_dial_failure(PeerHealth& h, TimePoint now) {
  add_one(h.consecutive_failures);
  h.last_failure = now;
  if (!h.window_started || now - *h.window_started > kFailureWindow) {
    h.window_started = now;
    h.window_failures = 1;
  } else {
    add_one(h.window_failures);
  }
  if (h.consecutive_failures < kFailuresBeforeDead) return false;
  if (is_dead(h, now)) return false;
  add_one(h.generation);
  h.dead_until = now + dead_period(h.generation);
  return true;
}

void clear_failure_streak(PeerHealth& h, TimePoint now) {
  h.window_started.reset();
  h.consecutive_failures = 0;
  h.window_failures = 0;
  if (!is_dead(h, now)) {
    h.dead_until.reset();
    h.generation = 0;
  }
}

bool is_dead(const PeerHealth& h, TimePoint now) { return h.dead_until && now < *h.dead_until; }

bool is_idle_health_record(const PeerHealth& h, TimePoint now) {
  if (is_dead(h, now)) return false;
  return !h.last_failure || now - *h.last_failure >= kHealthRecordIdle;
}

}  // namespace qb::desktop
