/*
 * Runs the storage sync: a pass copies the shard settings, asks for the current sources, and turns
 * each pair of prefix and source into a listing job. Jobs run concurrently within a batch, but
 * their results are consumed in job order by one coroutine, so the report and the set of seen CIDs
 * need no lock. A CID goes to the ingest queue only if it is new to this pass and absent from the
 * store. The loop around the pass decides when the next one runs and survives a pass that throws.
 */
#include "core/src/vessa/sync.h"

#include <algorithm>
#include <unordered_set>

#include "base/src/log.h"

namespace qb::core::vessa {

namespace {

struct Job {
  const VessaSyncSource* source;
  std::string prefix;
};

// Starts one listing without waiting for it and returns the receiving end. A listing that throws
// leaves the receiver without a value, which vessa_sync_pass skips and does not add to its errors.
OneShotReceiver<ShardListResult> start_job(const SyncInputs& in, const Job& job, std::uint8_t bits) {
  auto pair = make_oneshot<ShardListResult>(in.executor);
  // The completion handler holds its own reference to the lister, so the function object stays
  // alive for as long as the coroutine it created runs.
  asio::co_spawn(
      in.executor, (*in.lister)(job.source->peer_id, job.prefix, bits),
      [lister = in.lister, tx = std::move(pair.sender)](std::exception_ptr e, ShardListResult r) mutable {
        // A job that threw is skipped: its sender goes without a value.
        if (!e) tx.send(std::move(r));
      });
  return std::move(pair.receiver);
}

}  // namespace

// Only registry entries are checked against what is already listed. Hubra ids A, A and storage
// peers A, B, B give A, A, B: both A entries have the role hubra, and B is added once as vessa.
std::vector<VessaSyncSource> collect_vessa_sync_sources(std::span<const std::string> hubra_peer_ids,
                                                        std::span<const VessaPeer> registry,
                                                        const p2p::PeerId& own) {
  std::vector<VessaSyncSource> out;
  for (const auto& text : hubra_peer_ids) {
    auto id = p2p::PeerId::parse(text);
    if (!id || *id == own) continue;
    out.push_back({std::move(*id), "hubra"});
  }
  for (const auto& p : registry) {
    if (p.peer_id == own || !counts_as_storage_peer(p)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const auto& s) { return s.peer_id == p.peer_id; })) continue;
    out.push_back({p.peer_id, "vessa"});
  }
  return out;
}

Task<SyncPassReport> vessa_sync_pass(const SyncInputs& in) {
  SyncPassReport report;
  bool enabled = false;
  std::uint8_t bits = 0;
  std::vector<std::string> prefixes;
  {
    // The settings are copied so that the lock is released at the end of this block and is not
    // held during the listings.
    auto locked = co_await in.config->lock();
    enabled = locked->enabled;
    bits = locked->shard_bits;
    prefixes = locked->shard_prefixes;
  }
  if (!enabled) co_return report;

  const auto sources = co_await (*in.sources)();
  if (sources.empty()) {
    log::info(kSyncLogTarget, "[VESSA-SYNC] skipped: 0 sources (hubra/vessa registry empty)");
    report.next_delay = kSyncRetryWithoutSources;
    co_return report;
  }
  log::info(kSyncLogTarget, "[VESSA-SYNC] starting pass with {} source peer(s)", sources.size());

  if (bits == 0) {
    // With zero bits the configured prefixes are ignored, and one empty prefix gives one job per
    // source.
    prefixes = {std::string()};
  } else if (prefixes.empty()) {
    log::debug(kSyncLogTarget, "[VESSA-SYNC] skipped: bits>0 but no shard_prefixes configured yet");
    co_return report;
  }

  // Jobs point into `sources`, which stays unchanged until the pass ends. Prefixes p, q and
  // sources A, B give the order A/p, B/p, A/q, B/q, and that order decides whose peer hint a
  // shared CID gets.
  std::vector<Job> jobs;
  for (const auto& prefix : prefixes)
    for (const auto& s : sources) jobs.push_back({&s, prefix});

  std::unordered_set<std::string> seen;
  const SqliteStore* store = in.store.get();
  // Ten jobs run as 0-3, 4-7 and 8-9. A batch starts only after the previous one's results have
  // been handled, including the waits on the ingest queue.
  for (std::size_t start = 0; start < jobs.size(); start += kSyncBatch) {
    const std::size_t end = std::min(jobs.size(), start + kSyncBatch);
    std::vector<OneShotReceiver<ShardListResult>> batch;
    for (std::size_t i = start; i < end; ++i) batch.push_back(start_job(in, jobs[i], bits));
    for (std::size_t i = start; i < end; ++i) {
      auto result = co_await batch[i - start].receive();
      if (!result) continue;
      const Job& job = jobs[i];
      const std::string peer_text = job.source->peer_id.to_base58();
      if (!*result) {
        ++report.errors;
        log::debug(kSyncLogTarget, "[VESSA-SYNC] {} {} query failed: {}", job.source->role, peer_text,
                   result->error());
        continue;
      }
      auto& cids = **result;
      report.total_reported += cids.size();
      log::debug(kSyncLogTarget, "[VESSA-SYNC] {} {} prefix='{}' returned {} CIDs", job.source->role,
                 peer_text, job.prefix, cids.size());
      for (auto& cid : cids) {
        // The CID is marked before the store lookup, so a repeat costs no second lookup, and
        // `unique` also counts CIDs already held.
        if (cid.empty() || !seen.insert(cid).second) continue;
        // The lookup runs on another thread with plain pointers; they stay valid because this
        // coroutine waits for it before moving on.
        const std::string* c = &cid;
        auto lookup = [store, c] { return store->has_fragment(*c); };
        const bool held = co_await run_blocking(*in.blocking, lookup);
        if (held) continue;
        IngestRequest req;
        req.peer_hint = job.source->peer_id;
        req.cid = cid;
        bool sent = false;
        if (in.ingest) {
          Channel<IngestRequest> tx = *in.ingest;
          sent = co_await tx.send(std::move(req));
        }
        // A closed queue ends this list; later lists meet it the same way.
        if (!sent) break;
        ++report.enqueued;
      }
    }
  }
  report.unique = seen.size();
  log::info(kSyncLogTarget,
            "[VESSA-SYNC] pass complete: {} enqueued, {} unique CIDs seen, {} total reported, {} errors",
            report.enqueued, report.unique, report.total_reported, report.errors);
  co_return report;
}

Task<void> vessa_sync_loop(SyncInputs in) {
  co_await in.clock->sleep_for(kSyncFirstDelay);
  for (;;) {
    // A pass that throws leaves this default in place, so the next try comes after the full
    // period.
    std::chrono::seconds delay = kSyncPeriod;
    try {
      delay = (co_await vessa_sync_pass(in)).next_delay;
    } catch (const std::exception& e) {
      log::warn(kSyncLogTarget, "[VESSA-SYNC] pass failed: {}", e.what());
    }
    co_await in.clock->sleep_for(delay);
  }
}

void spawn_vessa_sync_loop(SyncInputs in) {
  // The executor is copied first because the lambda's capture moves `in` away, and the order in
  // which call arguments are evaluated is not fixed.
  const auto ex = in.executor;
  spawn_logged(ex, "[VESSA-SYNC]", [in = std::move(in)]() { return vessa_sync_loop(in); });
}

}  // namespace qb::core::vessa
