// The "/thumb/", "/thumb_hq/" and "/hls/" routes.
#include <fmt/format.h>

#include <fstream>

#include "base/src/log.h"
#include "core/src/hls/segmenter.h"
#include "core/src/hls/streamed.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/media_server/connection.h"
#include "desktop/src/thumbnails/thumbnails.h"

namespace qb::desktop::media_server {

namespace fs = std::filesystem;
namespace media = core::media;
namespace hls = core::hls;

namespace {

// An empty file gives empty bytes, which callers see as present; none means the file could not be
// read.
std::optional<Bytes> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

// Holds one disk permit for the length of a scope, so early returns and exceptions give it back
// too. A null pointer means no limit. The constructor may block its thread until a permit is free,
// so it belongs on the blocking pool and not in a coroutine of the routes.
struct PermitGuard {
  DiskPermits* permits;
  explicit PermitGuard(DiskPermits* p) : permits(p) {
    if (permits) permits->acquire();
  }
  ~PermitGuard() {
    if (permits) permits->release();
  }
};

// A new preview for a stored image or video; none when the item is missing or no
// preview can be made (the item itself is never served in its place).
std::optional<Bytes> thumbnail_for_request(const MediaServerContext& ctx, const std::string& cid,
                                           const fs::path& root, const thumbnails::ThumbProfile& profile) {
  // Taken before the item is loaded and held until the preview is made, so the permits bound both
  // the reading and the decoding.
  PermitGuard permit(ctx.disk_permits.get());
  const auto hint = media_hint(ctx, cid);
  auto item = media::load_media_with_mime(ctx.data_dir, root, cid, hint);
  if (!item) return std::nullopt;
  if (item->mime.starts_with("image/")) {
    return thumbnails::make_jpeg_thumbnail(item->bytes, profile.size, profile.quality);
  }
  if (item->mime.starts_with("video/")) {
    // The video worker reads from a path, so the loaded bytes are dropped first; otherwise the
    // whole video would stay in memory while the worker runs.
    item->bytes.clear();
    item->bytes.shrink_to_fit();
    auto path = media::find_media_file(ctx.data_dir, root, cid, hint);
    if (!path) return std::nullopt;
    return thumbnails::run_video_thumbnail_worker(path->string(), item->mime, profile.size, profile.quality,
                                                  ctx.video_frames);
  }
  return std::nullopt;
}

// A stored segment whose bytes match its name.
std::optional<Bytes> stored_segment(const MediaServerContext& ctx, const std::string& cid,
                                    const fs::path& root) {
  auto path = media::find_media_file(ctx.data_dir, root, cid, media_hint(ctx, cid));
  if (!path) return std::nullopt;
  auto bytes = read_whole(*path);
  // A partly written or damaged file counts as absent here, which lets serve_hls go on to
  // regenerate the segment or wait for a peer.
  if (!bytes || sha256_hex(*bytes) != cid) return std::nullopt;
  return bytes;
}

// Where `segment` stands in the stored playlist of `video`: -1 for the init segment, the
// media segment's index otherwise; none when the playlist does not name it.
std::optional<std::int64_t> playlist_position(const MediaServerContext& ctx, const std::string& video,
                                              const std::string& segment) {
  if (!ctx.store.get_hls_manifest) return std::nullopt;
  auto manifest = ctx.store.get_hls_manifest(video);
  if (!manifest) return std::nullopt;
  if (manifest->find("init_" + segment + ".mp4") != std::string::npos) return -1;
  std::int64_t index = 0;
  std::size_t at = 0;
  // Counts the media segments in playlist order. With seg_A.m4s before seg_B.m4s, a search for B
  // fails on the first name, raises the index to 1, resumes at the first ".m4s" and returns 1. The
  // name starts 4 characters after the match, past "seg_". The index is passed on as the segment
  // number, so it relies on the playlist naming each segment once and in order.
  while ((at = manifest->find("seg_", at)) != std::string::npos) {
    const std::size_t end = manifest->find(".m4s", at);
    if (end == std::string::npos) break;
    if (manifest->compare(at + 4, end - at - 4, segment) == 0) return index;
    ++index;
    at = end;
  }
  return std::nullopt;
}

// A video above the streaming bound is never loaded whole: the one file asked for is made
// alone when the playlist tells which it is, otherwise the segments are made one at a time
// and cached as they come, the init segment and the requested one last so they stay.
std::optional<Bytes> regenerate_streamed(const MediaServerContext& ctx, const std::string& video,
                                         const std::string& segment, const fs::path& path) {
  if (!ctx.hls_cache) return std::nullopt;
  if (auto pos = playlist_position(ctx, video, segment)) {
    auto made = *pos < 0 ? hls::segment_video_file_init(path)
                         : hls::segment_video_file_one(path, static_cast<std::uint32_t>(*pos));
    // The position is only a hint, and the digest decides. When the segmenter's result at that
    // position has another digest, the code falls through to the full pass below, which looks for
    // the segment by CID. An error from the segmenter ends the attempt instead.
    if (made && sha256_hex(*made) == segment) {
      Bytes copy = *made;
      ctx.hls_cache->with([&](hls::HlsSegmentCache& cache) { cache.insert(segment, std::move(copy)); });
      return std::move(*made);
    }
    if (!made) {
      log::info(kLogTarget, "[HLS] segment_video failed for {}: {}", short_cid(video), made.error().text());
      return std::nullopt;
    }
  }
  std::optional<Bytes> wanted;
  // Runs once per finished segment, so the segments need not be held together in memory. The
  // requested one is kept out of the cache for now, since later inserts could push it out.
  auto pkg = hls::segment_video_file(path, [&](std::uint32_t, Bytes bytes, double, const std::string& cid) {
    if (cid == segment) {
      wanted = std::move(bytes);
      return;
    }
    ctx.hls_cache->with([&](hls::HlsSegmentCache& cache) { cache.insert(cid, std::move(bytes)); });
  });
  if (!pkg) {
    log::info(kLogTarget, "[HLS] segment_video failed for {}: {}", short_cid(video), pkg.error().text());
    return std::nullopt;
  }
  // Copied before the init segment is moved into the cache below. If neither the init segment nor
  // a media segment matched, wanted stays none and the caller gets nothing, though the new
  // segments remain cached.
  if (segment == pkg->init_cid) wanted = pkg->init_segment;
  return ctx.hls_cache->with([&](hls::HlsSegmentCache& cache) -> std::optional<Bytes> {
    cache.insert(pkg->init_cid, std::move(pkg->init_segment));
    if (wanted && segment != pkg->init_cid) cache.insert(segment, *wanted);
    return wanted;
  });
}

std::optional<Bytes> regenerate(const MediaServerContext& ctx, const std::string& video,
                                const std::string& segment, const fs::path& root) {
  auto path = media::find_media_file(ctx.data_dir, root, video, media_hint(ctx, video));
  if (!path) return std::nullopt;
  log::info(kLogTarget, "[HLS] Generating segments on-the-fly from {}", short_cid(video));
  // Held through both ways of segmenting, the streamed one included, so regenerate_streamed must
  // not take a permit itself: with a single permit it would wait for this one forever.
  PermitGuard permit(ctx.disk_permits.get());
  std::error_code ec;
  const auto size = fs::file_size(*path, ec);
  // The error is tested first because a failed file_size returns the largest possible value, which
  // would pass for a huge video.
  if (!ec && size > hls::streamed_media_bound()) return regenerate_streamed(ctx, video, segment, *path);
  auto bytes = read_whole(*path);
  if (!bytes) return std::nullopt;
  auto pkg = hls::segment_video(*bytes);
  // The source video is released as soon as the package exists, before the cache takes its share
  // of memory.
  bytes.reset();
  if (!pkg) {
    log::info(kLogTarget, "[HLS] segment_video failed for {}: {}", short_cid(video), pkg.error().text());
    return std::nullopt;
  }
  if (!ctx.hls_cache) return std::nullopt;
  return ctx.hls_cache->with(
      [&](hls::HlsSegmentCache& cache) { return cache.insert_package(std::move(*pkg), segment); });
}

std::optional<Bytes> cached(const MediaServerContext& ctx, const std::string& cid) {
  if (!ctx.hls_cache) return std::nullopt;
  return ctx.hls_cache->with([&](hls::HlsSegmentCache& cache) { return cache.get(cid); });
}

}  // namespace

// Serves the stored preview if there is one, otherwise makes it, stores it and sends it. The CID
// is checked before it becomes a file name. The two qualities have separate folders, so one item
// can have a preview in each.
Task<void> serve_thumbnail(Connection& c, const std::string& cid, const fs::path& root, bool hq) {
  const auto& ctx = c.ctx;
  if (!is_cid(cid)) {
    co_await write_all(c, c.responses.not_found());
    co_return;
  }
  const fs::path folder = ctx.data_dir / (hq ? "thumbs_hq" : "thumbs");
  const fs::path file = folder / cid;
  // on_blocking adds its own optional for a throw, and value_or folds that into "no file". The
  // lambda may capture locals by reference because the coroutine is suspended, with its frame
  // alive, until the work is done.
  auto existing = (co_await on_blocking(c.blocking, [&] { return read_whole(file); })).value_or(std::nullopt);
  if (existing) {
    if (co_await write_all(c, c.responses.thumbnail_file(existing->size()))) co_await write_all(c, *existing);
    co_return;
  }
  const auto profile = hq ? thumbnails::kThumbsHq : thumbnails::kThumbs;
  auto made = (co_await on_blocking(c.blocking, [&] {
                return thumbnail_for_request(ctx, cid, root, profile);
              })).value_or(std::nullopt);
  if (!made) {
    co_await write_all(c, c.responses.not_found());
    co_return;
  }
  // The outcome is ignored on purpose of serving: the bytes are already in memory, so a full disk
  // only means that the preview is made again on the next request.
  co_await on_blocking(c.blocking, [&] {
    if (!media::ensure_dir(folder)) return false;
    return media::replace_file_privately(file, *made).has_value();
  });
  if (co_await write_all(c, c.responses.immutable_blob("image/jpeg", made->size())))
    co_await write_all(c, *made);
}

// Expects "<video cid>/<name>" with exactly one slash. A segment is looked for in the cache, then
// on disk, then made from the local video, and only then asked of peers, so the costly steps run
// when the cheaper ones have failed.
Task<void> serve_hls(Connection& c, const std::string& rest, const fs::path& root) {
  const auto& ctx = c.ctx;
  const auto slash = rest.find('/');
  if (slash == std::string::npos || rest.find('/', slash + 1) != std::string::npos) {
    co_await write_all(c, c.responses.not_found());
    co_return;
  }
  const std::string video = rest.substr(0, slash), name = rest.substr(slash + 1);
  if (!is_cid(video)) {
    co_await write_all(c, c.responses.not_found());
    co_return;
  }
  if (name == "playlist.m3u8") {
    auto manifest = (co_await on_blocking(c.blocking, [&]() -> std::optional<std::string> {
                      if (!ctx.store.get_hls_manifest) return std::nullopt;
                      return ctx.store.get_hls_manifest(video);
                    })).value_or(std::nullopt);
    if (!manifest) {
      co_await write_all(c, c.responses.not_found());
      co_return;
    }
    // Checked on each request, before the header goes out, so that a refusal can still be answered
    // as not found.
    if (!playlist_is_safe(*manifest)) {
      log::warn(kLogTarget, "[HLS-SERVER] Refused playlist of {}: an entry is not a segment of this server",
                short_cid(video));
      co_await write_all(c, c.responses.not_found());
      co_return;
    }
    if (co_await write_all(c, c.responses.playlist(manifest->size()))) co_await write_all(c, *manifest);
    co_return;
  }
  std::string segment;
  // The 9 is "init_" plus ".mp4" and the 8 is "seg_" plus ".m4s". A 64-character CID makes an init
  // name of 73 characters, from which substr(5, 64) takes the CID back. Other names leave segment
  // empty for the check below.
  if (name.starts_with("init_") && name.ends_with(".mp4") && name.size() > 9) {
    segment = name.substr(5, name.size() - 9);
  } else if (name.starts_with("seg_") && name.ends_with(".m4s") && name.size() > 8) {
    segment = name.substr(4, name.size() - 8);
  }
  if (!is_cid(segment)) {
    co_await write_all(c, c.responses.not_found());
    co_return;
  }
  // The lambda and the bytes are held by reference, so each call must be awaited at once, while
  // both are still alive.
  auto serve = [&](const Bytes& bytes) -> Task<void> {
    if (co_await write_all(c, c.responses.immutable_blob("video/mp4", bytes.size())))
      co_await write_all(c, bytes);
  };
  // The cache lock is held only to copy the bytes, never while writing to the client.
  if (auto hit =
          (co_await on_blocking(c.blocking, [&] { return cached(ctx, segment); })).value_or(std::nullopt)) {
    co_await serve(*hit);
    co_return;
  }
  if (auto disk = (co_await on_blocking(c.blocking, [&] {
                    return stored_segment(ctx, segment, root);
                  })).value_or(std::nullopt)) {
    co_await serve(*disk);
    co_return;
  }
  if (auto made = (co_await on_blocking(c.blocking, [&] {
                    return regenerate(ctx, video, segment, root);
                  })).value_or(std::nullopt)) {
    co_await serve(*made);
    log::info(kLogTarget, "[HLS] On-the-fly served {} from regenerated segments", short_cid(segment));
    co_return;
  }
  // Sent once, before the wait; the loop below only looks for the result.
  if (ctx.hls_request_tx) ctx.hls_request_tx(segment);
  log::info(kLogTarget, "[HLS-SERVER] Segment {} not local, waiting for P2P...", short_cid(segment));
  // With the default settings this is 30 rounds of 500 ms, about 15 seconds plus the lookups. Each
  // round sleeps first, since the cache and the disk have just been tried, and then checks both
  // because a segment may turn up in either.
  for (int i = 0; i < ctx.waits.hls_peer_attempts; ++i) {
    co_await ctx.clock->sleep_for(ctx.waits.hls_peer_interval);
    if (auto hit =
            (co_await on_blocking(c.blocking, [&] { return cached(ctx, segment); })).value_or(std::nullopt)) {
      co_await serve(*hit);
      log::info(kLogTarget, "[HLS-SERVER] Segment {} arrived via P2P (cache), served", short_cid(segment));
      co_return;
    }
    if (auto disk = (co_await on_blocking(c.blocking, [&] {
                      return stored_segment(ctx, segment, root);
                    })).value_or(std::nullopt)) {
      co_await serve(*disk);
      log::info(kLogTarget, "[HLS-SERVER] Segment {} arrived via P2P (disk), served", short_cid(segment));
      co_return;
    }
  }
  // Reached when the rounds run out, or at once when the number of attempts is zero.
  co_await write_all(c, c.responses.not_found());
}

}  // namespace qb::desktop::media_server
