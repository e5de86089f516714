#include "desktop/src/swarm_task/network_loop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/src/vessa/attestation_sign.h"
#include "desktop/src/swarm_task/command_executor.h"
#include "desktop/src/swarm_task/connection_events.h"
#include "desktop/src/swarm_task/connection_failures.h"
#include "desktop/src/swarm_task/sync_exchange.h"

namespace qb::desktop {

using namespace asio::experimental::awaitable_operators;

NetworkLoop::NetworkLoop(NetworkTaskState& state)
    : st_(state), command_ready_(state.swarm->executor()), command_taken_(state.swarm->executor()) {
  first_tick_ = st_.clock->now();
  next_tick_ = first_tick_;
  // Long enough ago that the first qualifying connection may bootstrap the DHT at once.
  const auto since_epoch = first_tick_.time_since_epoch();
  st_.last_kad_bootstrap =
      since_epoch >= std::chrono::seconds(600) ? first_tick_ - std::chrono::seconds(600) : first_tick_;
}

void NetworkLoop::advance_tick(TimePoint now) {
  // A tick taken late skips the ones it missed: the next falls on the next multiple of the
  // period after the first tick.
  if (now - next_tick_ <= std::chrono::milliseconds(5)) {
    next_tick_ += kTickPeriod;
    return;
  }
  const auto periods = (now - first_tick_) / kTickPeriod + 1;
  next_tick_ = first_tick_ + periods * kTickPeriod;
}

void NetworkLoop::housekeeping() {
  PeerIdSet protected_peers;
  st_.shared->relay_server_peers->with([&](const PeerIdSet& relays) {
    st_.shared->hubra_peer_ids->with([&](const PeerIdSet& hubras) {
      protected_peers = relays;
      protected_peers.insert(hubras.begin(), hubras.end());
    });
  });
  const auto now = st_.clock->now();
  for (const auto& [peer, conns] : st_.peer_connections) {
    const std::size_t keep = protected_peers.contains(peer) ? 2 : 1;
    if (conns.size() > keep) close_duplicate_connections(*st_.swarm, conns, peer, keep, now);
  }
  prune_failure_books(st_.failures, now);
  std::erase_if(st_.last_directory_request,
                [&](const auto& e) { return now - e.second >= kDirectoryRequestInterval; });
  std::erase_if(st_.last_auto_sync, [&](const auto& e) { return now - e.second >= kAutoSyncInterval; });
  st_.shared->attestation_book->with(
      [](core::vessa::AttestationBook& book) { book.prune(core::vessa::now_unix_nanos()); });
}

Task<void> NetworkLoop::pump_commands() {
  for (;;) {
    while (command_) co_await command_taken_.wait();
    auto cmd = co_await st_.commands.receive();
    if (!cmd) break;
    command_ = std::move(*cmd);
    ++command_generation_;
    command_ready_.notify_all();
  }
  // Every sender is gone: the loop goes on with ticks and events.
  commands_closed_ = true;
  for (;;) co_await command_taken_.wait();
}

Task<void> NetworkLoop::wait_command(std::uint64_t seen) {
  while (command_generation_ == seen) co_await command_ready_.wait();
}

Task<void> NetworkLoop::wait_swarm() { swarm_event_ = co_await st_.swarm->next_event(); }

Task<void> NetworkLoop::wait_node() { node_event_ = co_await st_.node_events->next(); }

Task<void> NetworkLoop::wait_any(bool commands_open) {
  if (commands_open) {
    co_await (wait_command(command_generation_) || st_.clock->sleep_until(next_tick_) || wait_swarm() ||
              wait_node());
  } else {
    co_await (st_.clock->sleep_until(next_tick_) || wait_swarm() || wait_node());
  }
}

Task<void> NetworkLoop::run() { co_await (pump_commands() || iterate()); }

Task<void> NetworkLoop::iterate() {
  std::size_t streak = 0;
  auto streak_start = std::chrono::steady_clock::now();
  for (;;) {
    if (++streak > kYieldEvery || std::chrono::steady_clock::now() - streak_start >= kYieldAfter) {
      // Let the strand's other work run after a long run of ready items.
      streak = 0;
      co_await asio::post(st_.swarm->executor(), asio::use_awaitable);
      streak_start = std::chrono::steady_clock::now();
    }
    if (command_) {
      NetworkCommand cmd = std::move(*command_);
      command_.reset();
      command_taken_.notify_all();
      handle_network_command(std::move(cmd), st_);
      // The commands queued behind it are taken now, in order, rather than one per turn of
      // the strand: until this coroutine suspends the pump holds none and is not receiving,
      // so the channel's buffer is exactly what follows. In a storm of new peers hundreds of
      // exchange requests queue up, and one a turn kept a send waiting half a second.
      while (streak <= kYieldEvery && std::chrono::steady_clock::now() - streak_start < kYieldAfter) {
        auto next = st_.commands.try_receive();
        if (!next) break;
        ++streak;
        handle_network_command(std::move(*next), st_);
      }
      continue;
    }
    const TimePoint now = st_.clock->now();
    if (now >= next_tick_) {
      housekeeping();
      advance_tick(now);
      continue;
    }
    if (!swarm_event_) swarm_event_ = st_.swarm->try_next_event();
    if (swarm_event_) {
      NetworkEvent ev = std::move(*swarm_event_);
      swarm_event_.reset();
      co_await handle_swarm_event(std::move(ev), st_);
      continue;
    }
    if (!node_event_) node_event_ = st_.node_events->try_next();
    if (node_event_) {
      NetworkEvent ev = std::move(*node_event_);
      node_event_.reset();
      co_await handle_swarm_event(std::move(ev), st_);
      continue;
    }
    streak = 0;
    co_await wait_any(!commands_closed_);
    streak_start = std::chrono::steady_clock::now();
  }
}

}  // namespace qb::desktop
