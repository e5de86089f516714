/*
 * Feeds the CIDs of stored messages to the ingest, leaving out those already held as fragments. A
 * pass lists them once, then handles one entry at a time: role check, store look-up, send. The
 * periodic loop and the one-shot run each own their inputs in their coroutine frame, so the
 * references and pointers a pass takes stay valid while it is suspended.
 */
#include "core/src/vessa/bootstrap.h"

#include "base/src/log.h"

namespace qb::core::vessa {

namespace {

// The lock is held for this one read, so a pass does not block configuration changes while it
// waits for the store or the queue.
Task<bool> role_enabled(const BootstrapInputs& in) {
  auto locked = co_await in.config->lock();
  co_return locked->enabled;
}

}  // namespace

Task<std::optional<BootstrapCounts>> run_bootstrap_scan_pass(const BootstrapInputs& in) {
  const bool enabled = co_await role_enabled(in);
  if (!enabled) co_return std::nullopt;
  // Only raw pointers cross into the pool's lambdas: the frame keeps what they point to.
  const SqliteStore* store = in.store.get();
  auto list = [store] { return store->list_stored_message_cids(); };
  auto listed = co_await run_blocking(*in.blocking, list);
  if (!listed) {
    log::warn(kBootstrapLogTarget, "[VESSA-BOOTSTRAP] list_stored_message_cids failed: {}",
              listed.error().text());
    co_return std::nullopt;
  }
  BootstrapCounts counts;
  counts.total = listed->size();
  for (auto& entry : *listed) {
    // Asked again for each entry because the role can be switched off during a long pass. The pass
    // then returns no counts, though requests already sent are not taken back.
    const bool still = co_await role_enabled(in);
    if (!still) co_return std::nullopt;
    // The look-up on the pool reads the string through this pointer, so the CID may be moved into
    // the request only after the look-up has finished.
    const std::string* cid = &entry.cid;
    auto lookup = [store, cid] { return store->has_fragment(*cid); };
    const bool held = co_await run_blocking(*in.blocking, lookup);
    if (held) {
      ++counts.already;
      continue;
    }
    IngestRequest req;
    // A sender that does not decode, or that is this node itself, leaves the hint empty. When
    // local_peer is unset, a sender that decodes is used as it is.
    if (auto sender = p2p::PeerId::from_bytes(entry.sender_peer_id);
        sender && !(in.local_peer && *sender == *in.local_peer))
      req.peer_hint = std::move(*sender);
    req.cid = std::move(entry.cid);
    req.mime = std::move(entry.mime_type);
    bool sent = false;
    // Without a queue nothing is sent, and the pass stops at the first entry not yet held.
    if (in.ingest) {
      Channel<IngestRequest> tx = *in.ingest;
      sent = co_await tx.send(std::move(req));
    }
    if (!sent) {
      log::warn(kBootstrapLogTarget, "[VESSA-BOOTSTRAP] ingest receiver gone, aborting scan");
      // The counts are still logged and returned, so they need not add up: 10 listed, 3 held and 4
      // sent before the failure give a total of 10.
      break;
    }
    ++counts.enqueued;
  }
  log::info(kBootstrapLogTarget,
            "[VESSA-BOOTSTRAP] local scan complete: {} enqueued, {} already stored, of {} in messages",
            counts.enqueued, counts.already, counts.total);
  co_return counts;
}

Task<void> vessa_bootstrap_scan(BootstrapInputs in) {
  co_await in.clock->sleep_for(kBootstrapFirstDelay);
  for (;;) {
    // An exception costs only this pass; the loop still waits out the period and tries again.
    try {
      (void)co_await run_bootstrap_scan_pass(in);
    } catch (const std::exception& e) {
      log::warn(kBootstrapLogTarget, "[VESSA-BOOTSTRAP] pass failed: {}", e.what());
    }
    co_await in.clock->sleep_for(kBootstrapPeriod);
  }
}

void spawn_vessa_bootstrap_scan(BootstrapInputs in) {
  // Copied out first, because the lambda below moves the inputs and the order in which arguments
  // are evaluated is not fixed.
  const auto ex = in.executor;
  spawn_logged(ex, "[VESSA-BOOTSTRAP]", [in = std::move(in)]() { return vessa_bootstrap_scan(in); });
}

Task<void> vessa_bootstrap_local_scan(BootstrapInputs in) {
  // Unlike the loop, this run catches nothing, so an exception from the pass reaches the awaiting
  // caller.
  co_await in.clock->sleep_for(kBootstrapOneShotDelay);
  (void)co_await run_bootstrap_scan_pass(in);
}

}  // namespace qb::core::vessa
