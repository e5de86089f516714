/*
 * Turns a chosen file into a stored upload. store_upload_file drives the helpers in a fixed order
 * and passes two objects along: UploadedBytes, which carries the file in memory or as a spool, and
 * StoredUpload, which gathers the results. A failure to read, pass the filter, rewrite or store
 * ends the upload with an error text, whereas a failed thumbnail or HLS packaging only leaves its
 * fields unset. The later steps need the stored file or the small thumbnail written before them,
 * so their order matters.
 */
#include "desktop/src/commands/media/upload_steps.h"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>

#include "base/src/atomic_file.h"
#include "base/src/log.h"
#include "core/src/hls/faststart.h"
#include "core/src/hls/segmenter.h"
#include "core/src/hls/streamed.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/partial.h"
#include "core/src/media/volume_guard.h"
#include "desktop/src/content_filter/media_check.h"
#include "desktop/src/thumbnails/raster.h"
#include "desktop/src/thumbnails/thumbnails.h"

namespace qb::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUploadFilterContext = "send_media_file";
constexpr std::string_view kUploadThumbMime = "image/jpeg";

// One hook for the whole process, created on first use. The slot has no lock, so a hook has to be
// set or removed while no upload is running.
UploadCheckpointHook& upload_checkpoint_hook_slot() {
  static UploadCheckpointHook hook;
  return hook;
}

// The file as the steps hold it: whole in memory, or, above the bound, spooled to disk.
struct UploadedBytes {
  // Only one of the two is filled: `bytes` stays empty when `spool` is set, which is why size()
  // asks the spool first.
  Bytes bytes;
  std::optional<SpooledFile> spool;
  bool streamed() const { return spool.has_value(); }
  std::uint64_t size() const { return spool ? spool->size : bytes.size(); }
};

// An opening that failed earlier arrives as the error in `file` and is reported from here. The
// comparison is strict, so a file of exactly the bound is still read into memory. Both readers are
// given entry.bytes_sent to advance.
std::expected<void, std::string> upload_read_source(std::expected<ChosenFile, std::string>& file,
                                                    const fs::path& data_dir, UploadEntry& entry,
                                                    UploadedBytes& src) {
  if (!file) return std::unexpected(file.error());
  if (file->size > core::hls::streamed_media_bound()) {
    auto spooled = spool_chosen_file(*file, data_dir, &entry.bytes_sent);
    if (!spooled) return std::unexpected(spooled.error());
    src.spool.emplace(std::move(*spooled));
    return {};
  }
  auto bytes = read_chosen_file(*file, &entry.bytes_sent);
  if (!bytes) return std::unexpected(bytes.error());
  src.bytes = std::move(*bytes);
  return {};
}

// The fast-start form of a spooled video goes to a spool of its own, which then stands in
// for the first (removed when `src` lets go of it).
std::expected<void, std::string> upload_fast_start_spool(UploadedBytes& src, const fs::path& data_dir) {
  auto out = new_spool_name(data_dir);
  if (!out) return std::unexpected("Error guardando: " + out.error());
  auto rewritten = core::hls::faststart_mp4_file(src.spool->path(), out->path());
  if (!rewritten) return std::unexpected("Error guardando: " + rewritten.error().text());
  // A false result is still a success: `src` keeps its first spool and the new one is dropped.
  if (!*rewritten) return {};
  // The rewritten bytes have a digest of their own, and the store names the file by it, so CID and
  // size are both taken anew before the new spool replaces the old one.
  auto cid = hash_file(out->path());
  if (!cid) return std::unexpected("Error guardando: " + cid.error());
  std::error_code ec;
  const std::uint64_t size = fs::file_size(out->path(), ec);
  if (ec) return std::unexpected("Error guardando: " + ec.message());
  out->cid = std::move(*cid);
  out->size = size;
  SpooledFile original = std::move(*src.spool);
  src.spool.emplace(std::move(*out));
  return {};
}

// The name the store write gives the file in `folder`, worked out before the write: the
// save name when it is free or holds these bytes already, else the stem with the CID's
// first 8 characters, or the CID for an empty save name.
std::string upload_stored_name_for(const fs::path& folder, const std::string& save_name,
                                   const std::string& cid) {
  auto name = core::media::named_media_file_name(folder, save_name, cid);
  // When no name can be worked out, the plain save name stands in.
  return name ? *name : save_name;
}

// Returns the CID and hands the file's name back through `stored_name`, which is set before the
// write and is therefore filled even when the write fails.
std::expected<std::string, std::string> upload_store_source(UploadedBytes& src, const fs::path& root,
                                                            const std::string& folder,
                                                            const std::string& mime,
                                                            const std::string& save_name,
                                                            std::string& stored_name) {
  if (src.streamed()) {
    stored_name = upload_stored_name_for(root / folder, save_name, src.spool->cid);
    auto placed =
        core::media::place_named_media_file(root, folder, src.spool->path(), src.spool->cid, mime, save_name);
    if (!placed) return std::unexpected("Error guardando: " + placed.error().text());
    // The optional keeps its value after the release, so streamed() still answers true; the later
    // steps rely on that to work from the stored file instead of the empty `bytes`.
    src.spool->release();  // moved into place, or dropped for the copy already there
    return *placed;
  }
  stored_name = upload_stored_name_for(root / folder, save_name, sha256_hex(src.bytes));
  auto saved = core::media::save_named_media_file(root, folder, src.bytes, mime, save_name);
  if (!saved) return std::unexpected("Error guardando: " + saved.error().text());
  return *saved;
}

// Stores a small thumbnail as a content-addressed blob with its index row; empty on failure.
std::string upload_store_thumb_blob(const core::SqliteStore& store, const fs::path& root, const Bytes& thumb,
                                    std::string_view what) {
  // A failure is logged and becomes an empty CID, so that a missing thumbnail does not stop the
  // upload.
  auto blob = core::media::store_fragment_blob(root, thumb, kUploadThumbMime);
  if (!blob) {
    log::warn(kUploadLog, "[THUMB] Failed to store {} thumbnail: {}", what, blob.error().text());
    return {};
  }
  (void)store.put_media_index(*blob, "_fragments/" + *blob);
  log::info(kUploadLog, "[THUMB] {} thumbnail stored: {} ({} bytes)", what == "image" ? "Image" : "Video",
            *blob, thumb.size());
  return *blob;
}

// The dimensions and the thumbnail are obtained separately: if the native decoding fails, width
// and height stay 0 and the thumbnail is still attempted.
void upload_image_thumbnails(const Bytes& bytes, const core::SqliteStore& store, StoredUpload& out) {
  if (auto raster = thumbnails::decode_image_native(bytes)) {
    out.width = raster->width;
    out.height = raster->height;
  }
  auto thumb = thumbnails::make_jpeg_thumbnail(bytes, thumbnails::kThumbs.size, thumbnails::kThumbs.quality);
  if (thumb) out.thumb_cid = upload_store_thumb_blob(store, out.media_root, *thumb, "image");
}

// Thumbnail folders hold one file per medium; a failure to write one is not reported.
void upload_write_thumb_file(const fs::path& folder, const std::string& cid, const Bytes& thumb) {
  // The file is named by the medium's CID without an extension, and upload_inline_thumbnail looks
  // for it under that same name.
  std::error_code ec;
  fs::create_directories(folder, ec);
  (void)core::media::replace_file_privately(folder / cid, thumb);
}

// Both sizes are made from the file on disk, so this must run after the store write. The small one
// goes to "thumbs" and also becomes a blob whose CID the result carries; the large one is only
// written to "thumbs_hq". Either can fail without affecting the other.
void upload_video_thumbnails(const fs::path& stored, const std::string& mime, const fs::path& data_dir,
                             const core::SqliteStore& store, StoredUpload& out) {
  const std::string path = stored.string();
  auto small = thumbnails::run_video_thumbnail_worker(path, mime, thumbnails::kThumbs.size,
                                                      thumbnails::kThumbs.quality);
  if (small) {
    upload_write_thumb_file(data_dir / "thumbs", out.cid, *small);
    out.thumb_cid = upload_store_thumb_blob(store, out.media_root, *small, "video");
  }
  auto large = thumbnails::run_video_thumbnail_worker(path, mime, thumbnails::kThumbsHq.size,
                                                      thumbnails::kThumbsHq.quality);
  if (large) upload_write_thumb_file(data_dir / "thumbs_hq", out.cid, *large);
}

// An image is scaled from the bytes in memory, so a streamed image gets no inline thumbnail. A
// video is scaled from its small thumbnail on disk, which means that upload_video_thumbnails has
// to run first.
void upload_inline_thumbnail(UploadKind kind, const UploadedBytes& src, const fs::path& data_dir,
                             StoredUpload& out) {
  std::optional<Bytes> made;
  if (kind == UploadKind::image && !src.streamed()) {
    made = thumbnails::make_jpeg_thumbnail(src.bytes, thumbnails::kInline.size, thumbnails::kInline.quality);
  } else if (kind == UploadKind::video) {
    const fs::path small = data_dir / "thumbs" / out.cid;
    std::error_code ec;
    // The error_code form makes a missing file a plain false instead of an exception. A thumbnail
    // left by an earlier upload with the same CID serves as well.
    if (fs::is_regular_file(small, ec)) {
      if (auto bytes = read_file(small))
        made = thumbnails::make_jpeg_thumbnail(*bytes, thumbnails::kInline.size, thumbnails::kInline.quality);
    }
  }
  if (!made) return;
  log::info(kUploadLog, "[THUMB-INLINE] Generated inline thumbnail: {} bytes", made->size());
  out.inline_thumb = std::move(*made);
}

void upload_log_cached_segment(std::uint32_t index, const std::string& cid, std::size_t size,
                               double duration) {
  log::debug(kUploadLog, "[HLS] Segment {} cached: {} ({} bytes, {:.2f}s)", index, cid, size, duration);
}

void upload_hls_in_memory(const Bytes& bytes, core::hls::SharedHlsCache& cache, StoredUpload& out) {
  auto pkg = core::hls::hls_segment_mp4(bytes);
  if (!pkg) {
    log::warn(kUploadLog, "[HLS] Segmentation failed: {}", pkg.error().text());
    return;
  }
  log::info(kUploadLog, "[HLS] Init segment generated: {} ({} bytes, in-memory)", pkg->init_cid,
            pkg->init_segment.size());
  core::hls::HlsPackage& p = *pkg;
  // Only the segment data is moved into the cache here. The CIDs must stay intact, because they
  // are moved into `out` once the cache is filled.
  cache.with([&p](core::hls::HlsSegmentCache& c) {
    c.insert(p.init_cid, std::move(p.init_segment));
    for (std::size_t i = 0; i < p.segments.size(); ++i) {
      core::hls::HlsSegment& s = p.segments[i];
      // Logged before the insert, as the move leaves `s.data` without its size.
      upload_log_cached_segment(static_cast<std::uint32_t>(i), p.segment_cids[i], s.data.size(), s.duration);
      c.insert(p.segment_cids[i], std::move(s.data));
    }
  });
  log::info(kUploadLog, "[HLS] Video segmented in-memory: {} segments, manifest {} bytes (no disk write)",
            p.segments.size(), p.manifest.size());
  // Set only after the packaging has succeeded, so a failed one leaves the manifest and CIDs empty
  // together.
  out.hls_manifest = std::move(p.manifest);
  out.hls_init_cid = std::move(p.init_cid);
  out.hls_segment_cids = std::move(p.segment_cids);
}

// Each segment goes into the cache as the packager makes it, so that no more than two are
// held; the init segment, which the packager hands over with the playlist at the end,
// follows them.
void upload_hls_from_file(const fs::path& stored, core::hls::SharedHlsCache& cache, StoredUpload& out) {
  // The sink runs while the packaging is still going on. If that fails halfway, the segments
  // already handed over are not taken out of the cache again, but `out` names none of them.
  core::hls::SegmentSink sink = [&cache](std::uint32_t index, Bytes bytes, double duration,
                                         const std::string& cid) {
    upload_log_cached_segment(index, cid, bytes.size(), duration);
    cache.with([&](core::hls::HlsSegmentCache& c) { c.insert(cid, std::move(bytes)); });
  };
  auto pkg = core::hls::segment_video_file(stored, sink);
  if (!pkg) {
    log::warn(kUploadLog, "[HLS] Segmentation failed: {}", pkg.error().text());
    return;
  }
  core::hls::StreamedPackage& p = *pkg;
  log::info(kUploadLog, "[HLS] Init segment generated: {} ({} bytes, from disk)", p.init_cid,
            p.init_segment.size());
  cache.with([&p](core::hls::HlsSegmentCache& c) { c.insert(p.init_cid, std::move(p.init_segment)); });
  log::info(kUploadLog, "[HLS] Video segmented from disk: {} segments, manifest {} bytes (no disk write)",
            p.segment_cids.size(), p.manifest.size());
  out.hls_manifest = std::move(p.manifest);
  out.hls_init_cid = std::move(p.init_cid);
  out.hls_segment_cids = std::move(p.segment_cids);
}

}  // namespace

// For example "video/mp4" gives video, while "Video/mp4", "application/pdf" and an empty type all
// give file, which gets neither thumbnails nor HLS segments.
UploadKind upload_kind(std::string_view mime_type) {
  if (mime_type.starts_with("image/")) return UploadKind::image;
  if (mime_type.starts_with("video/")) return UploadKind::video;
  return UploadKind::file;
}

void set_upload_checkpoint_hook_for_tests(UploadCheckpointHook hook) {
  upload_checkpoint_hook_slot() = std::move(hook);
}

Task<void> upload_checkpoint_hook(int checkpoint, UploadEntry& entry) {
  const UploadCheckpointHook& hook = upload_checkpoint_hook_slot();
  if (!hook) co_return;
  // The hook receives the entry itself, so a test can raise `cancelled` here and have the caller
  // see it in the check that follows.
  Task<void> step = hook(checkpoint, entry);
  co_await std::move(step);
}

// Counts code points by skipping continuation bytes, those of the form 10xxxxxx. With "añb" (61 C3
// B1 62) and n = 2, the bytes at 0 and 1 bring the count to 2, the one at 2 is skipped, and at 3
// the limit is met, so the first 3 bytes are returned. The result is a view into `text` and must
// not outlive it.
std::string_view upload_text_prefix(std::string_view text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;  // inside a sequence
    if (chars == n) return text.substr(0, i);
    ++chars;
  }
  return text;
}

Task<std::expected<StoredUpload, std::string>> store_upload_file(const CommandContext& ctx,
                                                                 std::expected<ChosenFile, std::string>& file,
                                                                 const std::string& group_id,
                                                                 const std::string& mime_type,
                                                                 UploadEntry& entry) {
  using Out = std::expected<StoredUpload, std::string>;
  AppState& state = *ctx.state;
  const UploadKind kind = upload_kind(mime_type);
  // Owned by this coroutine, so each early return lets go of the bytes or the spool.
  UploadedBytes src;
  if (auto read = upload_read_source(file, state.data_dir, entry, src); !read)
    co_return Out(std::unexpect, read.error());
  if (src.size() == 0) co_return Out(std::unexpect, "Archivo vacío");

  co_await upload_checkpoint_hook(1, entry);
  // The read is given only the byte counter, not the flag, so a cancel raised while it runs takes
  // effect here.
  if (entry.cancelled.load()) co_return Out(std::unexpect, kUploadCancelled);

  // Judged before the fast-start rewrite: the filter sees the file as the user chose it, not the
  // form that will be stored. A refusal comes before anything reaches the media store.
  auto allowed = src.streamed()
                     ? content_filter::check_digest_blocked(src.spool->cid, state, kUploadFilterContext)
                     : content_filter::check_media_blocked(src.bytes, state, kUploadFilterContext);
  if (!allowed) co_return Out(std::unexpect, allowed.error());

  if (kind == UploadKind::video) {
    if (src.streamed()) {
      if (auto fast = upload_fast_start_spool(src, state.data_dir); !fast)
        co_return Out(std::unexpect, fast.error());
    } else {
      // This form hands back bytes rather than a result to check, so unlike the spooled one it has
      // no error path.
      src.bytes = core::hls::faststart_mp4(std::move(src.bytes));
    }
  }

  StoredUpload out;
  auto root = core::media::ensure_role_volume_available(*state.store, state.data_dir, state.volume_roots);
  if (!root) co_return Out(std::unexpect, root.error());
  out.media_root = *root;

  std::string group_name;
  // A failed lookup or an unknown group is not an error; the folder name is then built from the id
  // and an empty name.
  if (auto group = state.store->get_group(group_id); group && *group) group_name = (*group)->name;
  const std::string folder = core::media::group_folder_name(group_id, group_name);

  // Read after the rewrite, so that it counts the stored bytes, and before the store step gives up
  // the spool.
  out.size = src.size();
  // `file` can be dereferenced without a check, since upload_read_source has already turned its
  // error into a return.
  auto cid = upload_store_source(src, out.media_root, folder, mime_type, file->save_name, out.stored_name);
  if (!cid) co_return Out(std::unexpect, cid.error());
  out.cid = *cid;
  (void)state.store->put_media_index(out.cid, folder + "/" + out.stored_name);
  // A download of the same file cut short earlier has nothing left to do.
  (void)core::media::remove_partial_download(state.data_dir, out.cid);

  // Built from the name worked out ahead of the write, so that name has to match the one the store
  // really used: the video thumbnails and the streamed packaging open this path.
  const fs::path stored = out.media_root / folder / out.stored_name;
  // A streamed image takes neither branch and keeps width and height 0 and an empty thumbnail CID.
  if (kind == UploadKind::image && !src.streamed()) {
    upload_image_thumbnails(src.bytes, *state.store, out);
  } else if (kind == UploadKind::video) {
    upload_video_thumbnails(stored, mime_type, state.data_dir, *state.store, out);
  }

  co_await upload_checkpoint_hook(2, entry);
  // The file is already stored and indexed at this point; a cancel skips the remaining work but
  // does not undo that here.
  if (entry.cancelled.load()) co_return Out(std::unexpect, kUploadCancelled);

  upload_inline_thumbnail(kind, src, state.data_dir, out);
  if (kind == UploadKind::video) {
    if (src.streamed()) {
      upload_hls_from_file(stored, *state.hls_cache, out);
    } else {
      // Works on the same fast-start bytes that were stored.
      upload_hls_in_memory(src.bytes, *state.hls_cache, out);
    }
  }

  co_await upload_checkpoint_hook(3, entry);
  if (entry.cancelled.load()) co_return Out(std::unexpect, kUploadCancelled);
  // The flag is not read again in this function, so a cancel raised from here on no longer changes
  // its result.
  co_await upload_checkpoint_hook(4, entry);
  co_return Out(std::move(out));
}

}  // namespace qb::desktop
