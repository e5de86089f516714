/*
 * Runs the replication loop. Each pass copies the queue and the registry, asks candidate peers
 * which pieces they hold, turns negative answers into push jobs and announces those that
 * decide_push accepts. It then re-verifies recorded holders, hands the collected changes to the
 * writer and asks for attestations of own pieces. In-flight pushes, failures, first sightings and
 * verification times stay in Replicator between passes without a lock, so passes must not overlap;
 * the task body awaits each one before starting the next.
 */
#include "desktop/src/vessa_replication/replication.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <unordered_set>

#include "base/src/log.h"

namespace qb::desktop::replication {

namespace {

using Batches = std::vector<std::pair<PeerId, std::vector<std::string>>>;

// Appends `cid` to the batch of `peer`, keeping peers in first-use order.
void add_to_batch(Batches& batches, std::unordered_map<PeerId, std::size_t>& where, const PeerId& peer,
                  const std::string& cid) {
  // The size is the index a new batch will take, so it is read before the batch is appended; a
  // known peer keeps its old index.
  auto [it, fresh] = where.try_emplace(peer, batches.size());
  if (fresh) batches.emplace_back(peer, std::vector<std::string>{});
  batches[it->second].second.push_back(cid);
}

// Every batch cut into chunks of at most 500 CIDs, peer by peer.
Batches chunked(const Batches& batches) {
  // A peer with 1200 CIDs gives chunks of 500, 500 and 200, with the peer repeated in each.
  Batches out;
  for (const auto& [peer, cids] : batches)
    for (std::size_t at = 0; at < cids.size(); at += kCidsPerQuery)
      out.emplace_back(peer,
                       std::vector<std::string>(cids.begin() + at,
                                                cids.begin() + std::min(cids.size(), at + kCidsPerQuery)));
  return out;
}

// Runs op(0) .. op(n-1), at most `limit` at a time, and hands back their results in the
// order they completed.
template <class R, class F>
Task<std::vector<R>> in_completion_order(std::size_t n, std::size_t limit, F op) {
  // Up to `limit` workers draw indexes from one shared counter, so a slow request holds up one
  // worker and not the others. The operations passed in refer to locals of the calling coroutine,
  // so this function must not return while one of them is still running.
  std::vector<R> out;
  if (n == 0) co_return out;
  auto ex = co_await asio::this_coro::executor;
  Channel<R> results(ex, n);
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t w = 0; w < std::min(limit, n); ++w) {
    asio::co_spawn(
        ex,
        [next, n, op, results]() mutable -> Task<void> {
          for (;;) {
            const std::size_t i = next->fetch_add(1);
            if (i >= n) co_return;
            // An operation that throws still sends this default result. Without it the receiving
            // loop, which counts to n, would wait for a result that never comes. Callers see a
            // default as an answer without flags or as Outcome::none, and ignore it.
            R r{};
            try {
              r = co_await op(i);
            } catch (const std::exception&) {
            }
            co_await results.send(std::move(r));
          }
        },
        asio::detached);
  }
  for (std::size_t i = 0; i < n; ++i) {
    auto r = co_await results.receive();
    if (!r) break;
    out.push_back(std::move(*r));
  }
  co_return out;
}

}  // namespace

// The caller spends its per-pass quotas in this order, so the front of the list gets the slots:
// own pieces first, then those with the fewest confirmations. The stable sort keeps ties in the
// order the answers gave them.
std::vector<PushJob> order_push_jobs(std::vector<PushJob> jobs) {
  std::stable_sort(jobs.begin(), jobs.end(), [](const PushJob& a, const PushJob& b) {
    if (a.own != b.own) return a.own;
    return a.confirmations < b.confirmations;
  });
  const bool urgent =
      std::any_of(jobs.begin(), jobs.end(), [](const PushJob& j) { return j.own && j.confirmations == 0; });
  // While an own piece has no live confirmation, the other jobs give way for this pass: of own
  // with 0, own with 1 and other with 0, only the first stays. The removed jobs are not stored;
  // later queries build them again.
  if (urgent) std::erase_if(jobs, [](const PushJob& j) { return !(j.own && j.confirmations == 0); });
  return jobs;
}

// The later members read from in_, because `in` has already been moved from.
Replicator::Replicator(ReplicationInputs in)
    : in_(std::move(in)), clock_(in_.net.clock()), writer_(in_.store, *in_.pool), seed_(node_seed(in_.own)) {
  if (!in_.app) in_.app = std::make_shared<AppHandle>();  // no page: events go nowhere
  stats_.window_start = clock_.now();
}

Task<void> Replicator::collect() {
  co_await collect_own_pieces(in_.net, in_.store, in_.data_dir, in_.own, *in_.pool);
}

Task<bool> Replicator::pass() {
  auto& cells = in_.net.cells().replication;
  // The pass works on a copy, so positions stay fixed across its waits and pieces appended
  // meanwhile are seen by the next pass.
  const std::vector<BackupPiece> queue = cells.backup_queue.get();
  if (queue.empty()) co_return false;
  std::vector<core::vessa::VessaPeer> registry;
  {
    // The block ends the lock before any peer is asked; the rest of the pass uses the copied
    // peers.
    auto locked = co_await in_.registry->lock();
    registry = locked->peers();
  }
  // Leaving before hydrated_ is set matters: hydration runs once and keeps only registry peers, so
  // an empty registry would use it up with every row skipped.
  if (registry.empty()) co_return false;
  // A clock before 1970 is clamped to 0, as a negative value would turn into a huge unsigned time.
  const auto pass_time = static_cast<std::uint64_t>(std::max<std::int64_t>(clock_.unix_seconds(), 0));
  if (!hydrated_) {
    hydrated_ = true;
    PeerSet ids;
    for (const auto& p : registry) ids.insert(p.peer_id);
    co_await hydrate_vessa_census(in_.net, in_.store, ids, pass_time, *in_.pool);
  }

  // Piece index, own set, census snapshot and live counts.
  index_.clear();
  counts_.clear();
  std::unordered_set<std::string> own_cids;
  for (const auto& p : queue) {
    index_[p.cid] = {p.size, p.media_type};
    if (p.own) own_cids.insert(p.cid);
  }
  // Taken after hydration so that loaded rows count. The choices below use this snapshot, so
  // confirmations recorded during the pass raise the counts only from the next one.
  const VessaCensus census = cells.census.get();
  const PeerSet live = live_holders(registry, pass_time);
  // Counted for the whole queue and not just the window, because own pieces at zero are picked up
  // outside it as well.
  for (const auto& p : queue) counts_[p.cid] = live_count(census, p.cid, live);
  const auto in_census = [&](const PeerId& peer, const std::string& cid) {
    auto it = census.find(cid);
    return it != census.end() && it->second.contains(peer);
  };

  // Window and batches.
  const std::uint64_t n = queue.size();
  // With 4000 pieces the passes start at 0, 1500, 3000 and then 500; the third covers 3000 to 3999
  // and 0 to 499.
  const std::uint64_t start = cursor_ % n;
  cursor_ += kWindowSize;
  const TimePoint now = clock_.now();
  Batches queries, reverifications;
  std::unordered_map<PeerId, std::size_t> query_at, reverify_at;
  for (std::uint64_t i = 0; i < n; ++i) {
    const BackupPiece& piece = queue[i];
    const std::size_t count = counts_[piece.cid];
    // An own piece that no live peer confirms is considered in every pass, wherever the window
    // stands.
    if (!in_window(i, n, start) && !(piece.own && count == 0)) continue;
    auto verified = last_verified_.find(piece.cid);
    const bool due =
        reverify_due(verified == last_verified_.end(),
                     verified == last_verified_.end() ? Duration{} : now - verified->second, piece.own);
    if (count >= kReplicaObjective) {
      // At objective the piece needs no push, so its stagger start is forgotten and would begin
      // afresh if it fell below again. It goes on only when re-verification is due.
      first_seen_.erase(piece.cid);
      if (!due) continue;
    }
    const auto candidates =
        core::vessa::VessaRegistry::candidates_for_cid(piece.cid, registry, recent_contacts_, now, pass_time);
    for (const auto& c : candidates) {
      // Recorded holders, live or not, are asked again only when due; other candidates are asked
      // only while the piece is below objective. A peer therefore gets a CID in one of the two
      // batches, not both.
      if (in_census(c.peer_id, piece.cid)) {
        if (due) add_to_batch(reverifications, reverify_at, c.peer_id, piece.cid);
      } else if (count < kReplicaObjective) {
        add_to_batch(queries, query_at, c.peer_id, piece.cid);
      }
    }
    // Stamped when the check is scheduled, not when it is answered: a holder that stays silent is
    // asked again after the full interval, 7200 s for an own piece.
    if (due) last_verified_[piece.cid] = now;
  }

  changes_.clear();
  // Read once to fix this pass's quota; announce reads the pause again before each send.
  const bool paused = clock_.unix_millis() < in_.push_pause_until_ms->load();
  const std::size_t other_limit = paused ? kOtherPushesPerPassPaused : kOtherPushesPerPass;

  std::vector<PushJob> jobs;
  Batches query_chunks = chunked(queries);
  co_await run_queries(std::move(query_chunks), jobs);

  const TimePoint after_queries = clock_.now();
  for (auto it = pushes_in_flight_.begin(); it != pushes_in_flight_.end();) {
    // Expiry comes after the queries and before the decisions, so a push accepted 180 s ago and
    // still unconfirmed neither blocks its CID nor fills a slot of the peer's cap.
    std::erase_if(it->second, [&](const auto& e) { return after_queries - e.second >= kInFlightGrace; });
    it = it->second.empty() ? pushes_in_flight_.erase(it) : std::next(it);
  }

  // Decisions.
  std::vector<PushJob> accepted;
  std::unordered_map<PeerId, std::size_t> accepted_for;
  std::size_t own_accepted = 0, other_accepted = 0;
  const TimePoint decided_at = clock_.now();
  for (auto& job : order_push_jobs(std::move(jobs))) {
    PushFacts f;
    f.own = job.own;
    if (auto fail = push_failures_.find(job.peer); fail != push_failures_.end())
      f.since_failure = decided_at - fail->second;
    if (auto flying = pushes_in_flight_.find(job.peer); flying != pushes_in_flight_.end()) {
      f.in_flight = flying->second.contains(job.cid);
      f.peer_in_flight = flying->second.size();
    }
    // Counted apart from peer_in_flight, which grows only once announce has run: with 20 in flight
    // and 4 accepted in this pass, a fifth job meets the cap of 24.
    f.peer_accepted_this_pass = accepted_for[job.peer];
    f.own_accepted_this_pass = own_accepted;
    f.other_accepted_this_pass = other_accepted;
    f.other_limit = other_limit;
    // The stagger starts at the first decision that gets this far.
    if (f.since_failure && *f.since_failure < kSaturationHold) {
    } else if (!f.in_flight && f.peer_in_flight + f.peer_accepted_this_pass < kPerPeerCap &&
               !(f.own ? own_accepted >= kOwnPushesPerPass : other_accepted >= other_limit)) {
      // The conditions above mirror the holds that decide_push tests before the stagger, so the
      // two must change together. try_emplace keeps the first time, and the key is the CID alone,
      // so jobs for several peers share one start.
      const TimePoint seen = first_seen_.try_emplace(job.cid, decided_at).first->second;
      f.since_first_seen = decided_at - seen;
      f.stagger_secs = job.own ? 0 : stagger_delay_secs(job.cid, seed_);
    }
    switch (decide_push(f)) {
      case PushDecision::saturated:
        ++stats_.held_sat;
        break;
      case PushDecision::grace:
        break;
      case PushDecision::cap:
      case PushDecision::pass_limit:
        ++stats_.held_cap;
        break;
      case PushDecision::stagger:
        // This counter, printed as "gracia", counts stagger holds; the in-flight grace above adds
        // to no counter.
        ++stats_.held_grace;
        break;
      case PushDecision::accept:
        ++accepted_for[job.peer];
        ++(job.own ? own_accepted : other_accepted);
        ++stats_.pushes;
        // Comes last because the lines above still read the job that is moved away here.
        accepted.push_back(std::move(job));
        break;
    }
  }

  co_await announce(std::move(accepted));
  co_await reverify(reverifications);
  // Handed over after the queries and the re-verification, which both append to the list, so one
  // write carries the whole pass.
  writer_.persist(std::move(changes_), pass_time);
  // A moved-from vector has no promised content, so it is emptied explicitly.
  changes_.clear();
  co_await ask_attestations(own_cids);
  housekeeping(queue);

  ++stats_.passes;
  if (clock_.now() - stats_.window_start >= kStatsWindow) log_stats(queue, census, live);
  co_return true;
}

Task<void> Replicator::run_queries(Batches chunks, std::vector<PushJob>& jobs) {
  struct Answer {
    std::size_t chunk = 0;
    std::optional<std::vector<bool>> flags;
  };
  const NetworkHandle& net = in_.net;
  // The references reach into `chunks`, which this coroutine owns as a by-value parameter and
  // keeps until all answers are in.
  auto ask = [&net, &chunks](std::size_t i) -> Task<Answer> {
    auto flags = co_await net.query_vessa_has_cids(chunks[i].first, chunks[i].second);
    co_return Answer{i, std::move(flags)};
  };
  auto answers = co_await in_completion_order<Answer>(chunks.size(), kConcurrentRequests, ask);
  for (const auto& a : answers) {
    // No answer is not a "no": the chunk yields neither confirmations nor jobs, and the peer's
    // timestamp is left alone.
    if (!a.flags) continue;
    const auto& [peer, cids] = chunks[a.chunk];
    in_.net.touch_timestamp(peer);
    for (std::size_t i = 0; i < cids.size(); ++i) {
      const std::string& cid = cids[i];
      if ((*a.flags)[i]) {
        record_confirmation(in_.net, *in_.app, changes_, peer, cid);
        ++stats_.confirmations;
        first_seen_.erase(cid);
        // Clearing the in-flight mark frees a slot under the peer's cap before this pass decides
        // its pushes.
        if (auto flying = pushes_in_flight_.find(peer); flying != pushes_in_flight_.end())
          flying->second.erase(cid);
      } else if (auto piece = index_.find(cid); piece != index_.end()) {
        // The count dates from before the queries: if a piece at 0 has just been confirmed by one
        // peer, the job for another peer still carries 0.
        jobs.push_back(PushJob{cid, peer, counts_[cid], piece->second.first, piece->second.second, true});
      }
    }
  }
}

Task<void> Replicator::announce(std::vector<PushJob> accepted) {
  enum class Outcome { none, skipped, accepted, failed };
  const NetworkHandle& net = in_.net;
  Clock& clock = clock_;
  const auto pause = in_.push_pause_until_ms;
  auto send = [&net, &clock, pause, &accepted](std::size_t i) -> Task<std::pair<std::size_t, Outcome>> {
    const PushJob& job = accepted[i];
    // Checked right before each send, so a pause that begins midway stops the sends not yet
    // started. A skipped job leaves neither an in-flight nor a failure mark and can be chosen
    // again next pass.
    if (clock.unix_millis() < pause->load()) co_return std::pair{i, Outcome::skipped};
    // Stamped before the notification leaves, so the CID is already listed while the peer handles
    // it; a failed notification leaves the stamp too.
    net.cells().replication.announced_cids.with([&](CidStamps& m) { m[job.cid] = clock.now(); });
    const bool ok = co_await net.notify_vessa(job.peer, job.cid, job.media_type, job.size);
    co_return std::pair{i, ok ? Outcome::accepted : Outcome::failed};
  };
  auto outcomes = co_await in_completion_order<std::pair<std::size_t, Outcome>>(accepted.size(),
                                                                                kConcurrentRequests, send);
  const TimePoint now = clock_.now();
  // Results arrive in completion order, hence the index in each. The maps are changed here, after
  // the sends, and not by the concurrent workers.
  for (const auto& [i, outcome] : outcomes) {
    const PushJob& job = accepted[i];
    if (outcome == Outcome::accepted) pushes_in_flight_[job.peer][job.cid] = now;
    // The mark is per peer, so one failure holds every job for that peer until 30 s have passed.
    if (outcome == Outcome::failed) push_failures_[job.peer] = now;
  }
  // Failures older than the hold say nothing any more.
  std::erase_if(push_failures_, [&](const auto& e) { return now - e.second >= kSaturationHold; });
}

Task<void> Replicator::reverify(const Batches& batches) {
  for (const auto& [peer, cids] : chunked(batches)) {
    auto flags = co_await in_.net.query_vessa_has_cids(peer, cids);
    // Silence is not a loss: only an explicit "no" drops a confirmation, and an unanswered chunk
    // leaves the census and the table as they were.
    if (!flags) continue;
    in_.net.touch_timestamp(peer);
    for (std::size_t i = 0; i < cids.size(); ++i) {
      if ((*flags)[i])
        refresh_confirmation(changes_, peer, cids[i]);
      else
        drop_confirmation(in_.net, *in_.app, changes_, peer, cids[i]);
    }
  }
}

Task<void> Replicator::ask_attestations(const std::unordered_set<std::string>& own_cids) {
  // Read again rather than taken from the pass's snapshot, so holders confirmed in this pass are
  // asked and dropped ones are not.
  const VessaCensus census = in_.net.cells().replication.census.get();
  const TimePoint now = clock_.now();
  Batches lists;
  std::unordered_map<PeerId, std::size_t> at;
  for (const auto& [cid, peers] : census) {
    if (!own_cids.contains(cid)) continue;
    for (const auto& peer : peers) {
      // The first ask for a pair is stamped and sent at once. Later ones wait out the gap: asked
      // at 0 s, a pass at 200 s skips the pair and one at 240 s asks and restamps it. The stamp
      // precedes the request, so an unanswered ask waits as well.
      auto [it, fresh] = attestation_asked_.try_emplace({peer, cid}, now);
      if (!fresh) {
        if (now - it->second < kAttestationAskGap) continue;
        it->second = now;
      }
      add_to_batch(lists, at, peer, cid);
    }
  }
  for (auto& [peer, cids] : chunked(lists)) co_await in_.net.query_vessa_attestations(peer, std::move(cids));
}

void Replicator::housekeeping(const std::vector<BackupPiece>& queue) {
  const std::size_t n = queue.size();
  // The set is built only when a map has outgrown the queue. For the two maps keyed by CID that
  // proves stale entries; attestation_asked_ is keyed by peer and CID, so it can be larger with
  // nothing to remove.
  if (first_seen_.size() <= n && attestation_asked_.size() <= n && last_verified_.size() <= n) return;
  std::unordered_set<std::string> current;
  for (const auto& p : queue) current.insert(p.cid);
  std::erase_if(first_seen_, [&](const auto& e) { return !current.contains(e.first); });
  std::erase_if(last_verified_, [&](const auto& e) { return !current.contains(e.first); });
  std::erase_if(attestation_asked_, [&](const auto& e) { return !current.contains(e.first.second); });
}

void Replicator::log_stats(const std::vector<BackupPiece>& queue, const VessaCensus& census,
                           const PeerSet& live) {
  // At least 1, since the rates divide by it: 30 pushes in 120 s print as 15 per minute.
  const auto secs = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - stats_.window_start).count()));
  // The held figures are whole-number averages per pass: 25 holds over 10 passes print as 2.
  const std::uint64_t passes = std::max<std::uint64_t>(1, stats_.passes);
  // These describe the queue as the pass's opening snapshot saw it, while the counters in stats_
  // cover the whole window.
  std::uint64_t own = 0, own_below = 0, below = 0, none = 0;
  for (const auto& p : queue) {
    const std::size_t c = live_count(census, p.cid, live);
    if (p.own) {
      ++own;
      if (c < kReplicaObjective) ++own_below;
    }
    if (c < kReplicaObjective) ++below;
    if (c == 0) ++none;
  }
  log::info(
      kReplLog,
      "[VESSA-FASE0] {}s/{}p | EMPUJE {} ({:.0f}/min) · CONFIRMADAS {} ({:.0f}/min) | retenidas/pasada: "
      "gracia {} cap {} sat {} | PROPIO bajo obj {}/{} | backlog<obj {} (en 0 nodos {})",
      secs, passes, stats_.pushes, static_cast<double>(stats_.pushes) * 60.0 / static_cast<double>(secs),
      stats_.confirmations, static_cast<double>(stats_.confirmations) * 60.0 / static_cast<double>(secs),
      stats_.held_grace / passes, stats_.held_cap / passes, stats_.held_sat / passes, own_below, own, below,
      none);
  // Counters and window start are reset together, so the next rates divide by the time in which
  // they were counted.
  stats_ = Stats{};
  stats_.window_start = clock_.now();
}

Task<void> run_vessa_replication(ReplicationInputs in) {
  Clock& clock = in.net.clock();
  Replicator r(std::move(in));
  co_await r.collect();
  Interval ticks(clock, kPassPeriod, Duration::zero(), MissedTicks::CatchUp);
  std::uint32_t tick = 0;
  for (;;) {
    co_await ticks.tick();
    ++tick;
    // Collecting before the pass lets new own pieces be considered in the same tick.
    if (tick % kCollectEveryTicks == 0) co_await r.collect();
    try {
      co_await r.pass();
    } catch (const std::exception& e) {
      // A failed pass ends only itself: the loop goes on with the same Replicator and the state it
      // has built up.
      log::warn(kReplLog, "[VESSA-REPL] pasada fallida: {}", e.what());
    }
  }
}

}  // namespace qb::desktop::replication
