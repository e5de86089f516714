/*
 * Two coroutines share one task: one drains the channel of announced peers into a bounded queue,
 * the other empties that queue into the target set before each dial pass. A pass takes a snapshot
 * of the connected and excluded peers, then dials saved addresses and after them runtime targets,
 * all under one budget of dials. Each dial enters the back-off table at once, whatever comes of
 * it, and a later pass that finds the peer connected clears its entry.
 */
#include "desktop/src/discovery/rendezvous.h"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>

#include "base/src/log.h"
#include "desktop/src/discovery/addr_text.h"
#include "desktop/src/discovery/peer_books.h"

namespace qb::desktop::discovery {

namespace {

constexpr const char* kRendezvousLog = "quillbeam_desktop::rendezvous";
constexpr const char* kKnownPeers = "known_peers.txt";

// Announcements that arrived between two passes, bounded: a flood costs old announcements,
// which their peers' next gossip makes again.
struct RendezvousPending {
  std::deque<PeerId> ids;
  bool closed = false;
};

Task<void> rendezvous_collect_targets(Channel<PeerId> targets, std::shared_ptr<RendezvousPending> pending) {
  for (;;) {
    auto id = co_await targets.receive();
    if (!id) break;
    if (pending->ids.size() >= kRendezvousTargetQueue) pending->ids.pop_front();
    pending->ids.push_back(std::move(*id));
  }
  pending->closed = true;
}

Task<void> rendezvous_passes(Rendezvous& loop, std::shared_ptr<RendezvousPending> pending) {
  Clock& clock = *loop.inputs().clock;
  co_await clock.sleep_for(kRendezvousFirstDelay);
  Interval ticker(clock, kRendezvousPeriod, Duration::zero(), MissedTicks::Skip);
  for (;;) {
    co_await ticker.tick();
    // Nothing in this loop suspends, so the collector, on the same strand, cannot touch the queue
    // between front and pop_front. Announcements that arrive during a pass wait for the next one,
    // which keeps the target set still while a pass runs.
    while (!pending->ids.empty()) {
      loop.on_target(pending->ids.front());
      pending->ids.pop_front();
    }
    const RendezvousPass p = co_await loop.pass();
    if (p.fired != 0 || p.backoff_skips != 0 || p.dead_skips != 0)
      log::info(kRendezvousLog,
                "[RENDEZVOUS] Tick: {} connected, {} saved known, {} runtime targets → fired {} dials ({} "
                "skipped by "
                "backoff, {} skipped dead, {} tracked peers)",
                p.connected, p.saved, p.runtime, p.fired, p.backoff_skips, p.dead_skips, p.tracked);
    if (loop.inputs().on_pass) loop.inputs().on_pass(p);
  }
}

}  // namespace

Duration rendezvous_backoff(std::uint32_t attempts) {
  using std::chrono::seconds;
  switch (attempts) {
    case 0:
      return seconds(0);
    case 1:
      return seconds(60);
    case 2:
      return seconds(180);
    case 3:
      return seconds(300);
    case 4:
      return seconds(600);
    default:
      return seconds(1800);
  }
}

// targets_ and target_order_ hold the same peers: the set finds duplicates, the deque keeps their
// age. A repeated announcement keeps its old place, so the 1025th peer pushes out the one added
// longest ago, even if that one was heard from just now.
void Rendezvous::on_target(const PeerId& peer) {
  if (targets_.insert(peer).second) {
    target_order_.push_back(peer);
    log::debug(kRendezvousLog, "[RENDEZVOUS] New target peer: {}", peer.to_base58());
    if (target_order_.size() > kRendezvousMaxTargets) {
      targets_.erase(target_order_.front());
      target_order_.pop_front();
    }
  }
  // A peer heard from again after at most one attempt may be dialled at the next pass.
  if (auto it = backoff_.find(peer); it != backoff_.end() && it->second.attempts <= 1) backoff_.erase(it);
}

// The map's value is the time at which the dead mark ends; an entry whose time has come no longer
// counts.
bool Rendezvous::is_dead(const PeerId& peer, TimePoint now) const {
  return in_.dead_peers->with([&](const DeadPeers& d) {
    auto it = d.find(peer);
    return it != d.end() && it->second > now;
  });
}

// With two attempts, the last at t = 0, the wait is 180 s: the peer is held back at 179 s and free
// at 180 s. A peer without an entry is free.
bool Rendezvous::backing_off(const PeerId& peer, TimePoint now) const {
  auto it = backoff_.find(peer);
  return it != backoff_.end() && now - it->second.last_attempt < rendezvous_backoff(it->second.attempts);
}

void Rendezvous::count_attempt(const PeerId& peer, TimePoint now) {
  auto& b = backoff_[peer];
  b.last_attempt = now;
  // Stops at the maximum, since wrapping to 0 would mean no wait at all.
  if (b.attempts != std::numeric_limits<std::uint32_t>::max()) ++b.attempts;
}

void Rendezvous::drop_target(const PeerId& peer) {
  // Past this return the peer is in the deque too, so the find below cannot give end(), which
  // erase must not get.
  if (targets_.erase(peer) == 0) return;
  target_order_.erase(std::find(target_order_.begin(), target_order_.end(), peer));
}

Task<RendezvousPass> Rendezvous::pass() {
  RendezvousPass p;
  const auto listed = co_await in_.network.connected_peers();
  const std::unordered_set<PeerId> connected(listed.begin(), listed.end());
  PeerIdSet excluded = in_.relay_server_peers->get();
  for (const auto& id : in_.hubra_peer_ids->get()) excluded.insert(id);
  {
    auto registry = co_await in_.vessa_registry->lock();
    for (const auto& v : registry->peers()) excluded.insert(v.peer_id);
  }
  // Taken once, after the waits above, so the whole pass judges and records every peer by the same
  // instant.
  const TimePoint now = in_.clock->now();
  // A connection wipes the history: if the peer drops later, its first redial has no wait.
  std::erase_if(backoff_, [&](const auto& e) { return connected.contains(e.first); });

  const auto book = in_.data_dir / kKnownPeers;
  Clock* clock = in_.clock;
  auto read_book = [book, clock] { return normalize_peer_file(book, *clock); };
  // Not a conditional expression: g++ 12 ends the life of a temporary that holds a co_await
  // there too early.
  std::vector<std::string> saved;
  if (in_.blocking) {
    // The pool gets a pointer only: g++ 12 destroys a closure with owning captures twice on
    // its way through the pool's coroutine. read_book stays in this frame meanwhile.
    auto* work = &read_book;
    auto call = [work] { return (*work)(); };
    saved = co_await run_blocking(*in_.blocking, call);
  } else {
    saved = read_book();
  }
  p.saved = saved.size();
  // Dead is tested first, so a peer that is both dead and backing off counts only in dead_skips.
  auto skip = [&](const PeerId& peer) {
    if (is_dead(peer, now)) {
      ++p.dead_skips;
      return true;
    }
    if (backing_off(peer, now)) {
      ++p.backoff_skips;
      return true;
    }
    return false;
  };
  for (const auto& text : saved) {
    if (p.fired >= kRendezvousDialsPerPass) break;
    const auto peer = peer_id_from_addr_text(text);
    if (!peer || connected.contains(*peer) || excluded.contains(*peer)) continue;
    if (skip(*peer)) continue;
    // An entry that yields no address uses up neither a dial nor an attempt.
    auto addr = co_await url_to_tcp_multiaddr(text);
    if (!addr) continue;
    co_await in_.network.dial(std::move(*addr));
    ++p.fired;
    p.dialled.push_back(*peer);
    // Counting now also stops a second dial in this pass: another saved address of the peer, or
    // its runtime target, finds 1 attempt and 0 s elapsed of 60, and is skipped.
    count_attempt(*peer, now);
  }

  // Walks a copy because drop_target erases from target_order_.
  for (const auto& peer : std::vector<PeerId>(target_order_.begin(), target_order_.end()))
    if (connected.contains(peer) || excluded.contains(peer)) drop_target(peer);
  p.runtime = target_order_.size();
  for (const auto& peer : std::vector<PeerId>(target_order_.begin(), target_order_.end())) {
    // The budget is what the saved peers left: after 9 dials above, 3 remain here. A dialled
    // target stays in the set until a later pass finds it connected or excluded, or newer targets
    // push it out.
    if (p.fired >= kRendezvousDialsPerPass) break;
    if (skip(peer)) continue;
    co_await in_.network.dial_peer_id(peer);
    ++p.fired;
    p.dialled.push_back(peer);
    count_attempt(peer, now);
  }

  std::erase_if(backoff_, [&](const auto& e) { return now - e.second.last_attempt >= kRendezvousForget; });
  p.connected = connected.size();
  p.tracked = backoff_.size();
  co_return p;
}

Task<void> run_rendezvous_loop(RendezvousInputs inputs) {
  using namespace asio::experimental::awaitable_operators;
  log::info(kRendezvousLog, "[RENDEZVOUS] Peer rendezvous loop started (tick={}s)",
            std::chrono::duration_cast<std::chrono::seconds>(kRendezvousPeriod).count());
  Channel<PeerId> targets = inputs.targets;
  Rendezvous loop(std::move(inputs));
  auto pending = std::make_shared<RendezvousPending>();
  // Both sides run until both end, so a closed channel stops the collector but not the passes.
  // `loop` lives in this frame, which stays suspended here while the passes use it.
  co_await (rendezvous_collect_targets(targets, pending) && rendezvous_passes(loop, pending));
}

}  // namespace qb::desktop::discovery
