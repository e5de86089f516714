/*
 * Serves HLS blobs from a shared cache and rebuilds a missing one in the background from the
 * stored video. A request gets the cached blob or nothing at once; in the second case it may start
 * a rebuild, and the requester has to ask again later. A rebuild first marks its CID in the cache,
 * then takes a place in the queue, then waits for the permit's single token, so one runs at a time
 * per permit. Each mark must be matched by end_packaging and each acquire by release, or that CID
 * or the whole queue stays blocked.
 */
#include "desktop/src/swarm_task/hls_regen.h"

#include <fstream>

#include "base/src/encoding.h"
#include "base/src/log.h"
#include "core/src/hls/streamed.h"
#include "core/src/media/store_layout.h"

namespace qb::desktop {

namespace {

constexpr const char* kRegenLog = "quillbeam_desktop::network";
// Bounds the search: a video whose message lies beyond the 10000 most recent of its group is not
// found through that message.
constexpr std::int64_t kScanPerGroup = 10000;

std::string regen_short_cid(std::string_view cid) { return std::string(cid.substr(0, 16)); }

bool names_blob(const core::ChatMessage& m, const std::string& cid) {
  if (m.hls_init_cid == cid) return true;
  return std::find(m.hls_segment_cids.begin(), m.hls_segment_cids.end(), cid) != m.hls_segment_cids.end();
}

std::optional<Bytes> read_whole(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open";
    return std::nullopt;
  }
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "read error";
    return std::nullopt;
  }
  return data;
}

// For a video above the streaming bound: the init segment and, when `cid` is a media
// segment of `m`, that one segment made alone from the file, as a package of those files.
// The message tells where the blob stands, so the rest of the video is never read.
std::optional<core::hls::HlsPackage> streamed_part_for(const core::ChatMessage& m,
                                                       const std::filesystem::path& path,
                                                       const std::string& cid) {
  auto init = core::hls::segment_video_file_init(path);
  if (!init) {
    log::warn(kRegenLog, "[HLS-REGEN] segment_video failed for {}: {}", regen_short_cid(m.media_cid),
              init.error().message);
    return std::nullopt;
  }
  // The CIDs are computed from the newly made bytes, not copied from the message. If the rebuilt
  // bytes differ from the original ones, the package lacks the requested CID, which record_outcome
  // notices. The manifest is the message's own, since the remaining segments are not built here.
  core::hls::HlsPackage package;
  package.init_cid = core::hls::compute_cid(*init);
  package.init_segment = std::move(*init);
  package.manifest = m.hls_manifest;
  const auto it = std::find(m.hls_segment_cids.begin(), m.hls_segment_cids.end(), cid);
  // When the init segment itself was asked for, the package ends here with no media segments.
  if (m.hls_init_cid == cid || it == m.hls_segment_cids.end()) return package;
  // The position in the message's list is the segment number in the file: the third CID gives
  // index 2, and segment 2 is cut. This holds only while the list keeps the segments in file
  // order.
  const auto index = static_cast<std::uint32_t>(it - m.hls_segment_cids.begin());
  auto segment = core::hls::segment_video_file_one(path, index);
  if (!segment) {
    log::warn(kRegenLog, "[HLS-REGEN] segment_video failed for {}: {}", regen_short_cid(m.media_cid),
              segment.error().message);
    return std::nullopt;
  }
  package.segment_cids.push_back(core::hls::compute_cid(*segment));
  package.segments.push_back(core::hls::HlsSegment{std::move(*segment), 0.0, index});
  return package;
}

// Has three states: a package, an error text from an exception, or neither when no usable video
// was found or it could not be segmented.
struct RegenOutcome {
  std::optional<core::hls::HlsPackage> package;
  std::optional<std::string> panic;
};

// Whatever happens inside, the pool hands back an outcome.
RegenOutcome guarded_regeneration(const HlsRegenContext& ctx, const std::string& cid) {
  // An exception that escaped from here would skip the cache update and the release of the permit,
  // and every later rebuild would wait for good.
  try {
    return RegenOutcome{regenerate_hls_for_message(*ctx.store, ctx.data_dir, ctx.media_root, cid),
                        std::nullopt};
  } catch (const std::exception& e) {
    return RegenOutcome{std::nullopt, std::string(e.what())};
  } catch (...) {
    return RegenOutcome{std::nullopt, std::string("unknown error")};
  }
}

Task<RegenOutcome> regenerate_off_strand(const HlsRegenContext* ctx, const std::string* cid) {
  // The pointers stay valid because the calling coroutine keeps both objects in its frame while it
  // awaits this one. Without a pool the work runs right here and holds up the executor's thread.
  auto work = [ctx, cid] { return guarded_regeneration(*ctx, *cid); };
  if (!ctx->blocking) co_return work();
  co_return co_await run_blocking(*ctx->blocking, work);
}

void record_outcome(const HlsRegenContext& ctx, const std::string& cid, RegenOutcome& outcome) {
  ctx.cache->with([&](core::hls::HlsSegmentCache& cache) {
    if (outcome.panic) {
      log::warn(kRegenLog, "[HLS-REGEN] background generation panicked for {}: {}", regen_short_cid(cid),
                *outcome.panic);
      cache.mark_failed(cid);
    } else if (outcome.package) {
      // Counted before the package is moved into the cache.
      const std::size_t segments = outcome.package->segments.size();
      const bool included = cache.insert_package(std::move(*outcome.package), cid).has_value();
      log::info(kRegenLog, "[HLS-REGEN] background package cached ({} segs) for {} (requested {})", segments,
                regen_short_cid(cid), included ? "included" : "absent");
      // A package without the requested blob counts as a failure for that CID, although its other
      // blobs are cached. Otherwise each new request would repeat the same fruitless rebuild.
      if (!included) cache.mark_failed(cid);
    } else {
      cache.mark_failed(cid);
    }
    // Reached by all three branches, and in the same cache access as the failure mark, so a
    // request cannot find the CID unmarked between the two.
    cache.end_packaging(cid);
  });
}

// Runs detached, so it owns its context and CID. The caller must have marked the CID and taken a
// queue place already.
Task<void> regenerate_in_background(HlsRegenContext ctx, std::string cid) {
  co_await ctx.permit->acquire();
  // The cache may have been filled during the wait. If three segments of one small video are
  // requested together, the first run packages the whole file, and the other two find their blobs
  // here and only clear their marks.
  const bool cached = ctx.cache->with([&](core::hls::HlsSegmentCache& cache) {
    if (!cache.contains(cid)) return false;
    cache.end_packaging(cid);
    return true;
  });
  if (!cached) {
    ctx.permit->count_run();
    RegenOutcome outcome = co_await regenerate_off_strand(&ctx, &cid);
    record_outcome(ctx, cid, outcome);
  }
  ctx.permit->release();
}

}  // namespace

// The channel has room for one token and starts out holding it, so the first acquire passes at
// once and later ones wait for a release.
HlsRegenPermit::HlsRegenPermit(asio::any_io_executor ex) : token_(ex, 1) { token_.try_send(true); }

bool HlsRegenPermit::try_enqueue() {
  // A failed exchange reloads the current count into n, so the limit is tested again before each
  // try. With one place left and two callers, one gets it and the other returns false.
  std::size_t n = waiting_.load();
  while (n < kMaxWaiting)
    if (waiting_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

Task<void> HlsRegenPermit::acquire() {
  (void)co_await token_.receive();
  // The place is given back once the token is held, so the running rebuild does not count as
  // waiting. An acquire without a successful try_enqueue before it would take the count below
  // zero.
  --waiting_;
}

void HlsRegenPermit::release() { token_.try_send(true); }

std::optional<core::hls::HlsPackage> regenerate_hls_for_message(const core::SqliteStore& store,
                                                                const std::filesystem::path& data_dir,
                                                                const std::filesystem::path& media_root,
                                                                const std::string& cid) {
  if (!is_cid(cid)) return std::nullopt;
  auto groups = store.list_groups();
  if (!groups) return std::nullopt;
  for (const auto& g : *groups) {
    auto recent = store.get_recent_messages(g.id, kScanPerGroup);
    // A group whose messages cannot be read is skipped, and the search goes on with the next one.
    if (!recent) continue;
    // The store answers oldest first; the newest match wins.
    for (auto it = recent->rbegin(); it != recent->rend(); ++it) {
      const auto& m = *it;
      if (!names_blob(m, cid) || m.media_cid.empty() || !is_cid(m.media_cid)) continue;
      auto hint = store.get_media_path(m.media_cid);
      auto path =
          core::media::find_media_file(data_dir, media_root, m.media_cid, hint ? *hint : std::nullopt);
      // A match without a local file does not end the search, since another message may name the
      // same blob through a video that is present.
      if (!path) continue;
      std::error_code size_error;
      const auto size = std::filesystem::file_size(*path, size_error);
      // Only a file strictly larger than the bound takes the partial path. When the size cannot be
      // read, the whole-file path below is tried instead.
      if (!size_error && size > core::hls::streamed_media_bound()) {
        auto package = streamed_part_for(m, *path, cid);
        if (!package) continue;
        return std::move(*package);
      }
      std::string error;
      auto bytes = read_whole(*path, error);
      if (!bytes) {
        log::warn(kRegenLog, "[HLS-REGEN] read failed for {}: {}", regen_short_cid(m.media_cid), error);
        continue;
      }
      auto package = core::hls::hls_segment_mp4(*bytes);
      if (!package) {
        log::warn(kRegenLog, "[HLS-REGEN] segment_video failed for {}: {}", regen_short_cid(m.media_cid),
                  package.error().message);
        continue;
      }
      return std::move(*package);
    }
  }
  return std::nullopt;
}

std::optional<Bytes> hls_blob_or_regenerate(const HlsRegenContext& ctx, const std::string& cid) {
  if (!ctx.cache || !is_cid(cid)) return std::nullopt;
  std::optional<Bytes> hit;
  bool begin = false;
  ctx.cache->with([&](core::hls::HlsSegmentCache& cache) {
    hit = cache.get_blob(cid);
    // A recent failure keeps a player that polls for the same blob from starting a rebuild each
    // time.
    if (hit || cache.failed_recently(cid)) return;
    // A full queue starts nothing and leaves no mark, so a later request may.
    if (!ctx.permit || ctx.permit->waiting() >= HlsRegenPermit::kMaxWaiting) return;
    // Refused when the CID is already marked, so repeated requests share the one rebuild that is
    // queued or running.
    if (!cache.try_start_regeneration(cid)) return;
    if (!ctx.permit->try_enqueue()) {
      // The last place can be taken between the check above and this call. The mark has to be
      // undone then, as no coroutine will run to clear it.
      cache.end_packaging(cid);
      return;
    }
    begin = true;
  });
  if (hit) return hit;
  // Spawned after the cache access has ended, with copies of the context and CID, because this
  // function returns before the rebuild is done.
  if (begin) asio::co_spawn(ctx.executor, regenerate_in_background(ctx, cid), asio::detached);
  return std::nullopt;
}

}  // namespace qb::desktop
