// The small tasks the window's setup step starts beside the network task: the upload
// progress forwarder, the HLS segment fetch for the media server, and the keeping of the
// vessa registry (saving it to disk, pruning expired peers, dialing the known ones early
// after a start). Each is one coroutine on the shared runtime that lives as long as the
// process (the warm-up ends after its one pass, the segment fetch when the media server
// drops its sender). Every pause is taken on the given clock. They share only AppState's
// cells, each locked for one copy, take or removal and never across a wait.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/src/channel.h"
#include "base/src/clock.h"
#include "base/src/runtime.h"
#include "desktop/src/host/app_handle.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/ui_records.h"

namespace qb::desktop {

inline constexpr Duration kUploadProgressPeriod = std::chrono::milliseconds(500);
// Two samples closer than this give no speed: a forwarder catching up would divide by
// almost nothing.
inline constexpr Duration kUploadSpeedMinElapsed = std::chrono::milliseconds(50);
inline constexpr Duration kRegistrySavePeriod = std::chrono::seconds(300);
inline constexpr Duration kRegistryPrunePeriod = std::chrono::seconds(60);
inline constexpr Duration kVessaWarmUpDelay = std::chrono::seconds(2);
// A segment asked for this recently is not asked for again; after it, a request that was
// lost (no room in the command channel) is made anew when the media server asks again.
inline constexpr Duration kHlsSegmentRequestQuiet = std::chrono::seconds(20);
// The remembered segment requests are forgotten all at once past this many.
inline constexpr std::size_t kHlsSegmentRequestMemory = 200;

// The progress of one upload at `now`: the speed over the time since the entry's previous
// sample, which becomes (now, bytes sent) in every case. Locks the entry's sample only.
UploadProgress sample_upload_progress(UploadEntry& entry, TimePoint now);

// Every 500 ms, the first time at once and missed ticks caught up: one "upload-progress"
// with the progress of every upload in `uploads`, while any runs, and one empty list after
// the last one left. Never ends.
Task<void> upload_progress_forwarder(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                     Clock& clock);

// Asks every connected peer for each segment CID the media server sends on
// `segment_requests`, one request at a time in arrival order; a CID asked for less than
// 20 s ago is dropped. Ends when the channel is closed and drained.
Task<void> hls_segment_fetch_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                  Clock& clock, Channel<std::string> segment_requests);

// Every 300 s, counted from the end of the previous save: writes the registry's storage
// peers to vessa_registry.json in the data directory on `blocking`; a failed write is
// logged and the next one comes at its time. Never ends.
Task<void> vessa_registry_saver(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Clock& clock,
                                asio::thread_pool& blocking);

// Every 60 s: drops the registry entries not seen for more than 1800 s and removes the
// dropped peers from the network handle's storage-peer map. Logs nothing, never ends.
Task<void> vessa_registry_pruner(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                                 Clock& clock);

// Once, 2 s after its start: hands the network every public address of every registry
// peer but this node and dials those that are not relay circuits, then logs how many peers
// were dialed, if any.
Task<void> vessa_warm_up_task(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app, Clock& clock);

}  // namespace qb::desktop
