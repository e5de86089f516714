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
    : st_(state), wake_(state.swarm->executor()), taken_(state.swarm->executor()) {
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
    while (command_) co_await taken_.wait();
    auto cmd = co_await st_.commands.receive();
    if (!cmd) break;
    command_ = std::move(*cmd);
    wake_.notify_all();
  }
  // Every sender is gone: the loop goes on with ticks and events.
  for (;;) co_await taken_.wait();
}

// The loop also takes events straight from the queues; a pump only ever holds the oldest
// one, so the loop, taking its slot first, keeps their order.
Task<void> NetworkLoop::pump_swarm() {
  for (;;) {
    while (swarm_event_) co_await taken_.wait();
    swarm_event_ = co_await st_.swarm->next_event();
    wake_.notify_all();
  }
}

Task<void> NetworkLoop::pump_node() {
  for (;;) {
    while (node_event_) co_await taken_.wait();
    node_event_ = co_await st_.node_events->next();
    wake_.notify_all();
  }
}

Task<void> NetworkLoop::tick_alarm() {
  for (;;) {
    const TimePoint due = next_tick_;
    co_await st_.clock->sleep_until(due);
    // A busy loop may have taken this tick already.
    if (next_tick_ == due) {
      tick_due_ = true;
      wake_.notify_all();
    }
    while (next_tick_ == due) co_await taken_.wait();
  }
}

Task<void> NetworkLoop::run() {
  co_await (pump_commands() || pump_swarm() || pump_node() || tick_alarm() || iterate());
}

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
      taken_.notify_all();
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
    if (tick_due_ || now >= next_tick_) {
      tick_due_ = false;
      housekeeping();
      advance_tick(now);
      taken_.notify_all();
      continue;
    }
    if (!swarm_event_) swarm_event_ = st_.swarm->try_next_event();
    if (swarm_event_) {
      NetworkEvent ev = std::move(*swarm_event_);
      swarm_event_.reset();
      taken_.notify_all();
      co_await handle_swarm_event(std::move(ev), st_);
      continue;
    }
    if (!node_event_) node_event_ = st_.node_events->try_next();
    if (node_event_) {
      NetworkEvent ev = std::move(*node_event_);
      node_event_.reset();
      taken_.notify_all();
      co_await handle_swarm_event(std::move(ev), st_);
      continue;
    }
    streak = 0;
    co_await wake_.wait();
    streak_start = std::chrono::steady_clock::now();
  }
}

}  // namespace qb::desktop
