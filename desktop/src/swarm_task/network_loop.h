// The loop of the network task: one biased select over the command channel, the 3-second
// housekeeping tick and the swarm's events, in that fixed order, handling one item at a
// time to completion. It polls each source without waiting first and waits only when none
// is ready; a wait that loses the race keeps what it received for the next iteration, so
// nothing is lost. Commands come through a pump that holds at most one of them: a receive
// on the channel is never cancelled, because a cancelled receive leaves Asio's channel
// refusing try_send while it has room. Runs on the swarm's strand; never returns.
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
  Task<void> iterate();
  Task<void> wait_command(std::uint64_t seen);
  Task<void> wait_swarm();
  Task<void> wait_node();
  Task<void> wait_any(bool commands_open);
  void advance_tick(TimePoint now);

  NetworkTaskState& st_;
  std::optional<NetworkCommand> command_;
  bool commands_closed_ = false;
  std::uint64_t command_generation_ = 0;  // counts commands handed over by the pump
  p2p::Notify command_ready_;
  p2p::Notify command_taken_;
  std::optional<p2p::SwarmEvent> swarm_event_;
  std::optional<core::NodeBehaviourEvent::Event> node_event_;
  TimePoint first_tick_;
  TimePoint next_tick_;
};

}  // namespace qb::desktop
