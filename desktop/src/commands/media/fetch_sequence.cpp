/*
 * Decides how a missing blob is asked of the network and carries that out. The commands check the
 * CID and the disk, resolve the author and copy what a run needs into FetchInputs, which
 * run_fetch_sequence then owns. An opened item becomes a foreground job and, when small, a watch
 * that looks for the file and queues the job again after a failure. The other forms send direct
 * requests and add a scheduler job only when a storage peer could hold the CID. The running set
 * and the foreground slot are how the watch tells a failed download from a finished or displaced
 * one, so both are filled before the job is queued.
 */
#include "desktop/src/commands/media/fetch_sequence.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/media/media_removal.h"
#include "core/src/media/partial.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/state/events.h"

namespace qb::desktop {

namespace {

constexpr const char* kFetchLog = "quillbeam_desktop::commands::media";
constexpr const char* kFetchNoState = "application state not available";

// The table of forms, in FetchKind order.
constexpr FetchVariant kFetchVariants[] = {
    {.kind = FetchKind::on_demand,
     .tag = "[ON-DEMAND]",
     .reports_local = true,
     .prioritises = true,
     .one_road = true,
     .asks_holders = false,
     .asks_author_always = false},
    {.kind = FetchKind::prefetch,
     .tag = "[PREFETCH]",
     .reports_local = false,
     .prioritises = false,
     .one_road = false,
     .asks_holders = true,
     .asks_author_always = false},
    {.kind = FetchKind::hls_segment,
     .tag = "[HLS-P2P]",
     .reports_local = false,
     .prioritises = false,
     .one_road = false,
     .asks_holders = false,
     .asks_author_always = true},
};

long long elapsed_ms(const Clock& clock, TimePoint start) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
}

// Without an app handle the event is skipped and the fetch itself goes on unchanged.
void announce_ready(const std::shared_ptr<AppHandle>& app, const std::string& cid) {
  if (app) emit(*app, events::kMediaReady, cid);
}

// The hint a job carries: the author when there is one, else the node itself.
const PeerId& job_hint(const FetchInputs& in) { return in.author ? *in.author : in.self; }

// The foreground job of an opened item: running set, foreground slot, then the job.
void queue_foreground_job(const FetchInputs& in) {
  // The CID enters the running set before the job is queued; otherwise the watch could look in
  // between and take the new download for one that has ended.
  in.active_downloads->with([&](TextSet& s) { s.insert(in.cid); });
  // The slot holds a single CID, so a later open replaces this one, and download_wanted then
  // depends on the running set alone.
  in.foreground_download->set(in.cid);
  in.network.enqueue_media_downloads(job_hint(in), {in.cid});
}

// Whether any storage-role peer can hold the CID now.
Task<bool> storage_peers_cover(const FetchInputs& in) {
  // A negative clock reading is raised to 0 before the cast; -1 would otherwise become
  // 18446744073709551615.
  const auto now_unix =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, in.network.clock().unix_seconds()));
  const TimePoint now = in.network.clock().now();
  // The contact map is left empty, so no contact history enters the choice of candidates.
  const core::vessa::VessaRegistry::ContactTimes no_contacts;
  bool any = false;
  {
    auto registry = co_await in.vessa_registry->lock();
    // Only whether a candidate exists is kept, so nothing from the registry is used once the lock
    // is released at the end of this block.
    const auto candidates =
        core::vessa::VessaRegistry::candidates_for_cid(in.cid, registry->peers(), no_contacts, now, now_unix);
    any = !candidates.empty();
  }
  co_return any;
}

// The media size the first message carrying the CID records; 0 when none does.
std::uint64_t recorded_media_size(const core::SqliteStore& store, std::string_view cid) {
  // A failed read, a missing record and a negative size all give 0. The on-demand form then treats
  // the item as small and watches for it, so an unknown size never skips the watch.
  auto info = store.get_media_info(cid);
  if (!info || info->size < 0) return 0;
  return static_cast<std::uint64_t>(info->size);
}

bool partial_meta_present(const std::filesystem::path& data_dir, std::string_view cid) {
  // The error_code form keeps a failing lookup from throwing. An error counts as no partial data,
  // which costs only a log line, since the job is queued in either case.
  std::error_code ec;
  const auto st = std::filesystem::status(core::media::partmeta_path(data_dir, cid), ec);
  return !ec && std::filesystem::exists(st);
}

// Whether the scheduler has the open's download under way (queued, starting or running).
bool download_under_way(const FetchInputs& in) {
  return in.active_downloads->with([&](const TextSet& s) { return s.contains(in.cid); });
}

// Whether the download still stands for this open: under way, or failed while the open
// still holds the foreground. A completed download lets go of the foreground, and so does
// an open that another one took over.
bool download_wanted(const FetchInputs& in) {
  return download_under_way(in) || in.foreground_download->get() == std::optional<std::string>(in.cid);
}

// The small item's watch of the disk on the retry schedule: announced once it is there. A
// download that failed is asked for again; one that delivered (or lost the foreground to
// another open) ends the watch, so a file deleted right after it came is not fetched
// again. The recorded holders are dialled again once.
Task<void> watch_small_item(const FetchInputs& in, TimePoint start) {
  Clock& clock = in.network.clock();
  const std::string short_cid = fetch_log_cid(in.cid);
  // Root and hint are read once for the whole watch; a setting changed meanwhile counts from the
  // next open.
  const MediaPlace place = media_place(*in.store, in.data_dir, in.cid);
  auto on_disk = [&] { return core::media::media_file_exists(in.data_dir, place.root, in.cid, place.hint); };

  bool reconnect_done = false;
  std::size_t attempt = 0;
  // Counted from the start of the watch, the waits end at about 3, 6, 11, 16, 26, 36, 46, 56 and
  // 66 seconds, plus the time spent dialling. After the last one the watch ends without an event.
  for (const std::chrono::seconds wait : kFetchRetrySchedule) {
    // Looking before the wait catches a file that was there at once, or that arrived while the
    // previous round was dialling holders, without another pause.
    if (on_disk()) {
      announce_ready(in.app, in.cid);
      log::info(kFetchLog, "[ON-DEMAND] {} done (found on disk) +{}ms", short_cid, elapsed_ms(clock, start));
      co_return;
    }
    co_await clock.sleep_for(wait);
    if (on_disk()) {
      announce_ready(in.app, in.cid);
      log::info(kFetchLog, "[ON-DEMAND] {} done after {}s wait +{}ms", short_cid, wait.count(),
                elapsed_ms(clock, start));
      co_return;
    }
    // This has to come after the disk check. A finished download has left both the running set and
    // the foreground slot, so asking first would end the watch without announcing the file.
    if (!download_wanted(in)) {
      log::info(kFetchLog, "[ON-DEMAND] {} done: its download ended +{}ms", short_cid,
                elapsed_ms(clock, start));
      co_return;
    }
    // Time runs from `start`, which lies before the 100 ms pause. The first wake, at about 3.1 s,
    // is too early; the second, at about 6.1 s, is the first that can dial.
    if (!reconnect_done &&
        std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start) >= kForcedReconnectAfter) {
      const std::vector<PeerId> holders = in.network.known_media_sources(in.cid);
      for (const PeerId& holder : holders) co_await in.network.dial_and_push_identify(holder);
      // The one dial is spent only when there was someone to dial; with no recorded holders the
      // next round looks again.
      if (!holders.empty()) {
        reconnect_done = true;
        log::info(kFetchLog,
                  "[ON-DEMAND] {} reconexion forzada a {} proveedor(es) (canal sospechoso de zombie) +{}ms",
                  short_cid, holders.size(), elapsed_ms(clock, start));
      }
    }
    // A running download is left alone, so no second job for the CID is queued beside it; a failed
    // one goes back in with the foreground slot set again.
    if (!download_under_way(in)) {
      queue_foreground_job(in);
      log::info(kFetchLog, "[ON-DEMAND] {} -> V2 scheduler again (attempt {}) +{}ms", short_cid, attempt + 2,
                elapsed_ms(clock, start));
    }
    // Rounds are counted even when nothing was queued again, so a failure first noticed on the
    // third wake is logged as attempt 4. The 2 added in the log stands for counting from one and
    // for the job queued before the watch.
    ++attempt;
  }
}

}  // namespace

// The enum value is the index, so a new FetchKind needs its row at the same position in the table;
// nothing here checks the range.
const FetchVariant& fetch_variant(FetchKind kind) { return kFetchVariants[static_cast<std::size_t>(kind)]; }

std::string fetch_log_cid(std::string_view text) {
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    // A byte that does not continue a character starts the next one.
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80) {
      // Stopping at the first byte of the 17th character keeps every byte of the 16th. Sixteen
      // two-byte characters therefore give 32 bytes, and plain ASCII gives 16.
      if (chars == 16) break;
      ++chars;
    }
    ++end;
  }
  return std::string(text.substr(0, end));
}

MediaPlace media_place(const core::SqliteStore& store, const std::filesystem::path& data_dir,
                       std::string_view cid) {
  MediaPlace place;
  place.root = core::media::media_root_or_default(store, data_dir);
  auto hint = store.get_media_path(cid);
  if (hint) place.hint = std::move(*hint);
  return place;
}

bool media_is_local(const core::SqliteStore& store, const std::filesystem::path& data_dir,
                    std::string_view cid) {
  const MediaPlace place = media_place(store, data_dir, cid);
  return core::media::media_file_exists(data_dir, place.root, cid, place.hint);
}

// An author that cannot be used is no error: the sequence runs without a direct request to one,
// and job_hint falls back to the node's own id.
std::optional<PeerId> fetch_author_peer(const std::optional<std::string>& author, const PeerId& self) {
  if (!author) return std::nullopt;
  auto bytes = base58_decode(*author);
  if (!bytes) return std::nullopt;
  auto peer = PeerId::from_bytes(*bytes);
  if (!peer || *peer == self) return std::nullopt;
  return std::move(*peer);
}

// The result holds no reference to the AppState or the command context, which is what lets the
// on-demand run continue after its command has answered.
FetchInputs fetch_inputs(const AppState& state, std::shared_ptr<AppHandle> app, std::string cid,
                         std::optional<PeerId> author) {
  return FetchInputs{
      .cid = std::move(cid),
      .author = std::move(author),
      .self = state.local_peer_id,
      .data_dir = state.data_dir,
      .store = state.store,
      .network = state.network,
      .app = std::move(app),
      .reprioritise_downloads = state.reprioritise_downloads,
      .foreground_until_ms = state.foreground_until_ms,
      .foreground_download = state.foreground_download,
      .active_downloads = state.active_downloads,
      .vessa_registry = state.vessa_registry,
  };
}

// `in` is taken by value so that the coroutine keeps it across every wait; the helpers below
// borrow it by reference and are awaited here, so it outlives them. `variant` is a reference and
// must point at something lasting, such as the static table.
Task<void> run_fetch_sequence(const FetchVariant& variant, FetchInputs in) {
  Clock& clock = in.network.clock();
  const std::string short_cid = fetch_log_cid(in.cid);

  std::uint64_t size = 0;
  TimePoint start = clock.now();
  if (variant.prioritises) {
    if (partial_meta_present(in.data_dir, in.cid))
      log::info(kFetchLog, "[ON-DEMAND] {} has partial data, re-queuing to scheduler for resume", short_cid);
    // The clock is read again so that the partial-data check does not count in the logged times.
    start = clock.now();
    // Opening puts this item first without dropping the user's other downloads.
    in.reprioritise_downloads->exchange(true);
    log::info(kFetchLog, "[ON-DEMAND] Prioritizing {} over other downloads", short_cid);
    // Each open writes a fresh deadline over the old one: at 1,000,000 ms it becomes 1,060,000.
    // Flag and deadline are both set before the pause, because the job is queued only after it.
    in.foreground_until_ms->store(clock.unix_millis() + kForegroundHoldMs);
    co_await clock.sleep_for(kReprioritisePause);
    log::info(kFetchLog, "[ON-DEMAND] {} step1 sleep_done +{}ms", short_cid, elapsed_ms(clock, start));
    size = recorded_media_size(*in.store, in.cid);
    log::info(kFetchLog, "[ON-DEMAND] {} step2 size_lookup_done +{}ms (size={})", short_cid,
              elapsed_ms(clock, start), size);
  } else if (variant.kind == FetchKind::prefetch) {
    log::info(kFetchLog, "[PREFETCH] Requesting {} via V1 (background)", short_cid);
  } else {
    log::info(kFetchLog, "[HLS-P2P] Requesting segment {} via V1", short_cid);
  }

  in.network.mark_media_requested(in.cid);
  if (variant.prioritises)
    log::info(kFetchLog, "[ON-DEMAND] {} step3 mark_p2p_done +{}ms", short_cid, elapsed_ms(clock, start));

  if (variant.one_road) {
    // One road: the scheduler's download, whose candidates are the author, the recorded
    // holders, the storage peers and every connected user; nobody is asked for the whole
    // file beside it.
    queue_foreground_job(in);
    // An item of exactly 10,485,760 bytes is still watched, and so is one whose size is unknown
    // (0). One byte more and the run ends here, leaving the download to the scheduler.
    if (size > kFetchSizeThreshold) {
      log::info(kFetchLog, "[ON-DEMAND] Large file {} ({} bytes) -> V2 scheduler [FOREGROUND] +{}ms",
                short_cid, size, elapsed_ms(clock, start));
      co_return;
    }
    log::info(kFetchLog, "[ON-DEMAND] {} ({} bytes) -> V2 scheduler [FOREGROUND], watching the disk +{}ms",
              short_cid, size, elapsed_ms(clock, start));
    co_await watch_small_item(in, start);
    co_return;
  }

  // For an HLS segment the list stays empty, so the loop below sends nothing and the author is the
  // only peer asked by name.
  std::vector<PeerId> holders;
  if (variant.asks_holders) holders = in.network.known_media_sources(in.cid);
  for (const PeerId& holder : holders) {
    // Each request consumes its list, so a new one is built for every holder.
    std::vector<std::string> one{in.cid};
    co_await in.network.request_media(holder, std::move(one));
  }
  // This keeps a prefetch from asking one peer twice by name: with holders A and B and author A, A
  // is asked in the loop and the request below is skipped. With author C, C is asked as well.
  const bool author_was_holder =
      in.author && std::find(holders.begin(), holders.end(), *in.author) != holders.end();
  if (in.author && (variant.asks_author_always || !author_was_holder)) {
    std::vector<std::string> one{in.cid};
    co_await in.network.request_media(*in.author, std::move(one));
  }

  // The general request goes out whether or not a holder or the author was asked, so a run with
  // neither still reaches the network.
  co_await in.network.request_media_from_all(in.cid);
  const bool covered = co_await storage_peers_cover(in);
  if (!covered) co_return;
  if (variant.kind == FetchKind::prefetch)
    log::info(kFetchLog, "[PREFETCH] {} also queued to chunked scheduler (vessa shard known)", short_cid);
  // Queued directly and not through queue_foreground_job, so background work takes neither the
  // foreground slot nor a place in the running set here.
  in.network.enqueue_media_downloads(job_hint(in), {in.cid});
}

Task<CommandAnswer> fetch_media_on_demand(const CommandContext& ctx, std::string cid, std::string group_id,
                                          std::optional<std::string> author) {
  // The group travels with the call but plays no part in the fetch.
  (void)group_id;
  if (!ctx.state || !ctx.state->store) co_return std::unexpected(std::string(kFetchNoState));
  const AppState& state = *ctx.state;
  log::info(kFetchLog, "[ON-DEMAND-ENTRY] fetch_media_on_demand called cid={}", fetch_log_cid(cid));
  // A malformed CID is answered with null like a started fetch, so the caller gets no error and no
  // event.
  if (!is_cid(cid)) co_return JsonText{"null"};

  // The place is read here instead of calling media_is_local because the log line below also shows
  // the hint.
  const MediaPlace place = media_place(*state.store, state.data_dir, cid);
  if (core::media::media_file_exists(state.data_dir, place.root, cid, place.hint)) {
    const std::string shown = place.hint ? "Some(\"" + *place.hint + "\")" : std::string("None");
    log::info(kFetchLog, "[ON-DEMAND-EARLY-EXIT] {} already on disk (idx={}), emitting media-ready",
              fetch_log_cid(cid), shown);
    // The page hears of a local file through the same event as of a fetched one, so it can wait
    // for the event in both cases.
    announce_ready(ctx.app, cid);
    co_return JsonText{"null"};
  }

  std::optional<PeerId> peer = fetch_author_peer(author, state.local_peer_id);
  FetchInputs in = fetch_inputs(state, ctx.app, std::move(cid), std::move(peer));
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // The lambda owns the inputs and passes a copy into the coroutine's by-value parameter, so the
  // running task depends neither on the lambda nor on this command, which answers without waiting
  // for it.
  spawn_logged(ex, "[ON-DEMAND]", [in = std::move(in)]() {
    return run_fetch_sequence(fetch_variant(FetchKind::on_demand), in);
  });
  co_return JsonText{"null"};
}

namespace {

// The two forms that run inside the command.
Task<CommandAnswer> fetch_in_command(const CommandContext& ctx, FetchKind kind, std::string cid,
                                     std::optional<std::string> author) {
  if (!ctx.state || !ctx.state->store) co_return std::unexpected(std::string(kFetchNoState));
  const AppState& state = *ctx.state;
  if (!is_cid(cid)) co_return JsonText{"null"};
  // A file already here ends the command quietly; only the on-demand form announces it.
  if (media_is_local(*state.store, state.data_dir, cid)) co_return JsonText{"null"};
  std::optional<PeerId> peer = fetch_author_peer(author, state.local_peer_id);
  FetchInputs in = fetch_inputs(state, ctx.app, std::move(cid), std::move(peer));
  // Awaited, so the answer comes once the requests have been sent and any job queued, not when the
  // blob has arrived.
  co_await run_fetch_sequence(fetch_variant(kind), std::move(in));
  co_return JsonText{"null"};
}

}  // namespace

Task<CommandAnswer> prefetch_media(const CommandContext& ctx, std::string cid,
                                   std::optional<std::string> author) {
  // This is a plain function that hands back the inner task. `ctx` travels on by reference, so the
  // caller has to keep it alive until the task is done.
  return fetch_in_command(ctx, FetchKind::prefetch, std::move(cid), std::move(author));
}

Task<CommandAnswer> fetch_hls_segment(const CommandContext& ctx, std::string cid,
                                      std::optional<std::string> author) {
  return fetch_in_command(ctx, FetchKind::hls_segment, std::move(cid), std::move(author));
}

}  // namespace qb::desktop
