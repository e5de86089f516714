/*
 * Holds the bodies of several background tasks: upload progress for the page, peer requests for
 * missing HLS segments, and the saving, pruning and warm-up dialling of the storage-peer registry.
 * The three registry tasks share one locked registry and hold its lock just long enough to copy or
 * prune entries; file writes, network calls and the second map's lock come after its release. The
 * progress, save and prune loops have no end of their own, the segment task ends when its channel
 * closes, and the warm-up runs once.
 */
#include "desktop/src/main/setup_tasks.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/node/address_rules.h"
#include "core/src/vessa/registry_file.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace {

constexpr const char* kSetupTasksLog = "quillbeam_desktop::main";

// `substr` cuts at the end of the text, so a shorter CID is logged whole.
std::string_view setup_tasks_cid_prefix(std::string_view cid) { return cid.substr(0, 16); }

}  // namespace

// Every call moves the entry's sample forward, so the speed covers the time since the previous
// call; a second caller would shorten the first one's span. With 1,000,000 bytes at the last
// sample, 3,000,000 now and 0.5 s between them (if above the minimum), the speed is 4,000,000
// bytes/s. A total of 11,000,000 then gives 2 s left and 27 percent.
UploadProgress sample_upload_progress(UploadEntry& entry, TimePoint now) {
  // Read once, as the upload may go on counting meanwhile; all figures below then agree with each
  // other.
  const std::uint64_t sent = entry.bytes_sent.load();
  const std::uint64_t total = entry.bytes_total;
  std::uint64_t speed = 0;
  entry.last_sample.with([&](UploadEntry::Sample& last) {
    const double elapsed = now > last.at ? std::chrono::duration<double>(now - last.at).count() : 0.0;
    const double min_elapsed = std::chrono::duration<double>(kUploadSpeedMinElapsed).count();
    // A count below the last sample would wrap the unsigned subtraction, so such a call reports
    // speed 0.
    if (elapsed > min_elapsed && sent >= last.bytes) {
      const double rate = static_cast<double>(sent - last.bytes) / elapsed;
      // 2^64 itself is the first double past the largest u64.
      speed = rate >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                             : static_cast<std::uint64_t>(rate);
    }
    // Stored even when no speed was computed, so a counter that went back is measured from its new
    // value next time.
    last = UploadEntry::Sample{now, sent};
  });
  // More bytes sent than announced leaves 0, not a wrapped difference.
  const std::uint64_t left = total > sent ? total - sent : 0;
  // Held at the largest value where a multiplication by 100 would overflow.
  const std::uint64_t hundredfold = sent > std::numeric_limits<std::uint64_t>::max() / 100
                                        ? std::numeric_limits<std::uint64_t>::max()
                                        : sent * 100;
  // A total of 0 divides by 1 instead: nothing sent gives 0 percent, and any byte sent is capped
  // to 100.
  const std::uint64_t pct = std::min<std::uint64_t>(hundredfold / (total == 0 ? 1 : total), 100);
  return UploadProgress{
      .upload_id = entry.upload_id,
      .filename = entry.filename,
      .mime_type = entry.mime_type,
      .bytes_sent = sent,
      .bytes_total = total,
      .speed_bps = speed,
      .eta_secs = speed == 0 ? 0 : left / speed,
      .pct = static_cast<std::uint32_t>(pct),
  };
}

Task<void> upload_progress_forwarder(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                     Clock& clock) {
  // Caught-up ticks come close together; the speed's minimum elapsed time keeps them from
  // reporting nonsense.
  Interval every(clock, kUploadProgressPeriod, Duration::zero(), MissedTicks::CatchUp);
  std::size_t previous = 0;
  for (;;) {
    co_await every.tick();
    // One time for the whole list, so the uploads of one tick are measured to the same moment.
    const TimePoint now = clock.now();
    std::vector<UploadProgress> list;
    {
      auto uploads = co_await state->uploads->lock();
      list.reserve(uploads->size());
      for (auto& entry : *uploads) list.push_back(sample_upload_progress(*entry.second, now));
    }
    // The page keeps the last list it got, so the one after the last upload must be empty.
    if ((!list.empty() || previous != 0) && app && app->emit)
      app->emit(events::kUploadProgress.name, to_json(list).text);
    // With list sizes 2, 0, 0 the page gets the two uploads, then one empty list, then nothing
    // more.
    previous = list.size();
  }
}

Task<void> hls_segment_fetch_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                  Clock& clock, Channel<std::string> segment_requests) {
  (void)app;
  // When each CID was last asked for. A player retries a missing segment every moment or
  // so; the quiet time lets a request whose command was dropped be made again.
  std::unordered_map<std::string, TimePoint> requested;
  for (;;) {
    std::optional<std::string> cid = co_await segment_requests.receive();
    // No value means the channel is closed, which is how this task ends.
    if (!cid) break;
    const TimePoint now = clock.now();
    const auto last = requested.find(*cid);
    // A suppressed request does not renew the stored time. The quiet period runs from the last
    // request really sent, so a player that keeps asking still gets a new one once it is over.
    if (last != requested.end() && now - last->second < kHlsSegmentRequestQuiet) continue;
    requested[*cid] = now;
    log::info(kSetupTasksLog, "[HLS-FETCH] P2P request for segment {}", setup_tasks_cid_prefix(*cid));
    std::string ask = *cid;
    co_await state->network.request_media_from_all(std::move(ask));
    // Bounds the memory by forgetting everything at once. The price is that a CID asked for
    // recently may be requested again before its quiet time is over.
    if (requested.size() > kHlsSegmentRequestMemory) requested.clear();
  }
}

Task<void> vessa_registry_saver(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Clock& clock,
                                asio::thread_pool& blocking) {
  (void)app;
  const std::filesystem::path file = state->data_dir / core::vessa::kRegistryFile;
  for (;;) {
    // The wait comes first, so nothing is written at launch, before a full period has passed.
    co_await clock.sleep_for(kRegistrySavePeriod);
    std::vector<core::vessa::VessaPeer> peers;
    {
      auto registry = co_await state->vessa_registry->lock();
      // Copied under the lock so that other users of the registry need not wait for the disk.
      peers = registry->storage_peers();
    }
    // The copy stays in this frame; the pool only borrows it while the task waits.
    const std::filesystem::path* target = &file;
    const std::vector<core::vessa::VessaPeer>* entries = &peers;
    auto write = [target, entries] { return core::vessa::save_vessa_registry(*target, *entries); };
    // The write runs on the blocking pool, away from the executor. A failure is only logged; the
    // next period writes the then current list anew.
    const Result<void> saved = co_await run_blocking(blocking, std::move(write));
    if (!saved)
      log::warn(kSetupTasksLog, "[VESSA] fallo guardando registry en {}: {}", file.string(),
                saved.error().text());
  }
}

Task<void> vessa_registry_pruner(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                 Clock& clock) {
  (void)app;
  for (;;) {
    co_await clock.sleep_for(kRegistryPrunePeriod);
    const auto now = static_cast<std::uint64_t>(clock.unix_seconds());
    std::vector<PeerId> pruned;
    {
      auto registry = co_await state->vessa_registry->lock();
      // Returns the peers it removed, so that exactly these can be taken out of the network's map
      // as well.
      pruned = registry->prune_expired(now);
    }
    // The map's lock is taken only after the registry's is released.
    if (pruned.empty()) continue;
    NetworkCells& cells = state->network.cells();
    {
      // An ordinary mutex, which must not be held across a suspension; there is no `co_await` in
      // this scope.
      std::lock_guard lock(cells.storage_peers_mu);
      for (const auto& peer : pruned) cells.storage_peer_map.erase(peer);
    }
  }
}

Task<void> vessa_warm_up_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Clock& clock) {
  (void)app;
  co_await clock.sleep_for(kVessaWarmUpDelay);
  std::vector<core::vessa::VessaPeer> entries;
  {
    auto registry = co_await state->vessa_registry->lock();
    // A copy, because the loop below waits on the network for each address and must not hold the
    // registry for that long.
    entries = registry->peers();
  }
  std::size_t dialed_peers = 0;
  for (const auto& entry : entries) {
    // The registry may list this node itself, which must not be dialled.
    if (entry.peer_id == state->local_peer_id) continue;
    bool dialed = false;
    for (const auto& text : entry.multiaddrs) {
      // A private address is neither made known nor dialled: it has meaning only inside the
      // network it was recorded in.
      if (core::is_private_addr(text)) continue;
      // A circuit is only made known: the cold start dials direct addresses, and the
      // network uses the circuit when the peer is next wanted.
      const bool circuit = text.find("/p2p-circuit") != std::string::npos;
      auto addr = p2p::Multiaddr::parse(text);
      if (!addr) continue;
      PeerId peer = entry.peer_id;
      Multiaddr known = *addr;
      // The address is made known before the dial. All direct public addresses of a peer are
      // tried, not just the first.
      co_await state->network.add_peer_address(std::move(peer), std::move(known));
      if (circuit) continue;
      Multiaddr target = *addr;
      co_await state->network.dial(std::move(target));
      dialed = true;
    }
    // Counts peers, not addresses: three dialled addresses of one peer add 1. It records that a
    // dial was requested, not that a connection came about.
    if (dialed) ++dialed_peers;
  }
  if (dialed_peers > 0)
    log::info(kSetupTasksLog, "[VESSA] Warm-up cold-start: {} Vessa(s) conocidos pre-conectados desde disco",
              dialed_peers);
}

}  // namespace qb::desktop
