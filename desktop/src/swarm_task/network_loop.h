// The loop of the network task: one biased select over the command channel, the 3-second
// housekeeping tick and the swarm's events, in that fixed order, handling one item at a
// time to completion. It polls each source without waiting first and waits only when none
// is ready. Each source has a pump of its own that waits on it, holds at most one item and
// wakes the loop; the loop waits on that one wake-up. A race of the sources, cancelled and
// started again on every item, cost more than the items (every cancelled branch throws). A
// receive on the command channel is never cancelled, because a cancelled receive leaves
// Asio's channel refusing try_send while it has room. Runs on the swarm's strand; never
// returns.
#pragma once

#include <optional>

#include "desktop/src/swarm_task/event_dispatch.h"
#include "p2p/src/core/notify.h"

namespace qb::desktop {

class NetworkLoop {
 public:
  static constexpr Duration kTickPeriod = std::chrono::seconds(3);
  // A run of ready items lets the strand's other work in (the command pump among it) after
  // this many items or this much time, whichever comes first: during a storm of new
  // connections one item can take milliseconds, and 128 of them held a send for a second.
  static constexpr std::size_t kYieldEvery = 128;
  static constexpr std::chrono::microseconds kYieldAfter{2000};

  explicit NetworkLoop(NetworkTaskState& state);

  Task<void> run();

  // One housekeeping pass: close the duplicate connections of every peer.
  void housekeeping();

 private:
  Task<void> pump_commands();
  Task<void> pump_swarm();
  Task<void> pump_node();
  Task<void> tick_alarm();
  Task<void> iterate();
  void advance_tick(TimePoint now);

  NetworkTaskState& st_;
  std::optional<NetworkCommand> command_;
  std::optional<p2p::SwarmEvent> swarm_event_;
  std::optional<core::NodeBehaviourEvent::Event> node_event_;
  // Something may be ready: a pump filled its slot, or the tick fell due.
  p2p::Notify wake_;
  // The loop took a pump's item, or moved the tick on.
  p2p::Notify taken_;
  bool tick_due_ = false;  // the alarm went off for next_tick_
  TimePoint first_tick_;
  TimePoint next_tick_;
};

}  // namespace qb::desktop
