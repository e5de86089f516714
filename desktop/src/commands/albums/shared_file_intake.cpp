// share_files and share_file_data: one pipeline from the content filter to the DHT
// announcement. Files above the streamed bound never sit in memory: they are spooled while
// hashed, judged by that digest, rearranged file to file and moved into _shared.
#include <fmt/format.h>

#include <cctype>
#include <system_error>
#include <utility>

#include "base/src/json_writer.h"
#include "base/src/log.h"
#include "core/src/hls/faststart.h"
#include "core/src/hls/streamed.h"
#include "core/src/media/blob_writes.h"
#include "core/src/media/store_layout.h"
#include "desktop/src/commands/albums/album_internal.h"
#include "desktop/src/commands/media/chosen_file.h"
#include "desktop/src/content_filter/media_check.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/ui_records.h"
#include "desktop/src/thumbnails/thumbnails.h"

namespace qb::desktop::albums {

namespace fs = std::filesystem;

namespace {

// Read only by base64_fault, to tell a foreign byte from a valid one. The padding sign is left out
// because that loop tests for '=' separately.
constexpr std::string_view kIntakeBase64Chars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// What one accepted file leaves for the announcement and the record.
struct IntakeDone {
  SharedFileView view;
};

// A thumbnail of our own making from our own bytes: written (or rewritten) under the CID.
void write_intake_thumbnail(const fs::path& data_dir, std::string_view folder, const std::string& cid,
                            const std::optional<Bytes>& jpeg) {
  // Thumbnails are best effort: with no JPEG, or no folder to put it in, the function just
  // returns, and the write result is dropped too. A file is therefore still shared when its
  // preview could not be made.
  if (!jpeg) return;
  const fs::path dir = data_dir / folder;
  if (!core::media::ensure_dir(dir)) return;
  (void)core::media::replace_file_privately(dir / cid, *jpeg);
}

void image_thumbnails(const fs::path& data_dir, const std::string& cid, ByteSpan bytes) {
  write_intake_thumbnail(
      data_dir, "thumbs", cid,
      thumbnails::make_jpeg_thumbnail(bytes, thumbnails::kThumbs.size, thumbnails::kThumbs.quality));
  write_intake_thumbnail(
      data_dir, "thumbs_hq", cid,
      thumbnails::make_jpeg_thumbnail(bytes, thumbnails::kThumbsHq.size, thumbnails::kThumbsHq.quality));
}

// Works from the stored file and not from memory, so both roads call it only after the blob is in
// _shared under this CID. The worker runs once for each of the two sizes.
void video_thumbnails(const fs::path& data_dir, const std::string& cid, const std::string& mime) {
  const std::string stored = (core::media::base_media_dir(data_dir) / "_shared" / cid).string();
  write_intake_thumbnail(data_dir, "thumbs", cid,
                         thumbnails::run_video_thumbnail_worker(stored, mime, thumbnails::kThumbs.size,
                                                                thumbnails::kThumbs.quality));
  write_intake_thumbnail(data_dir, "thumbs_hq", cid,
                         thumbnails::run_video_thumbnail_worker(stored, mime, thumbnails::kThumbsHq.size,
                                                                thumbnails::kThumbsHq.quality));
}

// Steps common to both roads once the blob is in place: index, row, record.
std::expected<IntakeDone, std::string> record_shared_file(AppState& state, const std::string& cid,
                                                          const std::string& name, const std::string& mime,
                                                          std::uint64_t size) {
  (void)state.store->put_media_index(cid, "_shared/" + cid);
  // A refused row fails the whole share, while the result of the index write just before it is
  // ignored. By this time the blob and its thumbnails may already be on disk, and nothing here
  // takes them back.
  if (auto r = state.store->upsert_shared_file(cid, name, mime, static_cast<std::int64_t>(size), ""); !r)
    return std::unexpected(r.error().text());
  SharedFileView v;
  v.cid = cid;
  v.filename = name;
  v.mime_type = mime;
  v.size = size;
  // A clock reading before 1970 would be negative; it is recorded as 0.
  v.added_at = std::max<std::int64_t>(0, state.network.clock().unix_seconds());
  v.is_own = true;
  return IntakeDone{std::move(v)};
}

// The in-memory road. `mime` none: taken from the name once the filter has passed the bytes.
std::expected<IntakeDone, std::string> take_in_bytes(AppState& state, Bytes bytes, const std::string& name,
                                                     std::optional<std::string> mime,
                                                     std::string_view context) {
  // The filter sees the bytes exactly as they came in, before any rearranging and before anything
  // is written, so a blocked file leaves no blob, thumbnail or row.
  if (auto ok = content_filter::check_media_blocked(bytes, state, context); !ok)
    return std::unexpected(ok.error());
  // A type given by the caller wins even when it is an empty string; the name is consulted only
  // when `mime` holds no value at all.
  const std::string type = mime ? std::move(*mime) : mime_for_extension(name);
  // This has to come before the store call: the blob, the thumbnails and the recorded size must
  // all describe the rearranged bytes, not the ones first received.
  if (type.starts_with("video/")) bytes = core::hls::faststart_mp4(std::move(bytes));
  auto cid = core::media::store_shared_blob(state.data_dir, bytes, type);
  if (!cid) return std::unexpected(fmt::format("Error guardando: {}", cid.error().text()));
  if (type.starts_with("image/"))
    image_thumbnails(state.data_dir, *cid, bytes);
  else if (type.starts_with("video/"))
    video_thumbnails(state.data_dir, *cid, type);
  return record_shared_file(state, *cid, name, type, bytes.size());
}

// The streamed road of a file above the bound: never decoded as an image, so no image
// thumbnails; a video's thumbnails come from the stored file as on the other road.
std::expected<IntakeDone, std::string> take_in_streamed(AppState& state, ChosenFile& file,
                                                        std::string_view context) {
  // Spooling yields the digest along with the copy, so the filter can judge the file by `cid`
  // without loading it. Everything after this works on the spooled copy, not on the chosen file.
  auto spooled = spool_chosen_file(file, state.data_dir, nullptr);
  if (!spooled) return std::unexpected(spooled.error());
  if (auto ok = content_filter::check_digest_blocked(spooled->cid, state, context); !ok)
    return std::unexpected(ok.error());
  const std::string name = file.display_name;
  const std::string type = mime_for_extension(name);
  // `staged` points at whichever file will be placed: the spooled original, or the rearranged one
  // if the step below makes one. `rearranged` is declared out here so that it outlives the pointer
  // taken to it inside the block.
  SpooledFile* staged = &*spooled;
  std::optional<SpooledFile> rearranged;
  if (type.starts_with("video/")) {
    auto out = new_spool_name(state.data_dir);
    if (!out) return std::unexpected(fmt::format("Error guardando: {}", out.error()));
    rearranged.emplace(std::move(*out));
    // There are three outcomes: an error ends the intake, false means no rearranged file is to be
    // used and the original stays staged, and true means the second spool file takes over.
    auto moved = core::hls::faststart_mp4_file(spooled->path(), rearranged->path());
    if (!moved) return std::unexpected(fmt::format("Error guardando: {}", moved.error().text()));
    if (*moved) {
      // Rearranging changes the byte order, so the digest taken while spooling no longer fits. The
      // new file needs its own hash and size before it can be placed under a CID.
      auto cid = hash_file(rearranged->path());
      if (!cid) return std::unexpected(fmt::format("Error guardando: {}", cid.error()));
      // The error_code form reports a failed size query as a value, so it leaves by the same error
      // path as the other steps instead of throwing.
      std::error_code ec;
      const auto size = fs::file_size(rearranged->path(), ec);
      if (ec) return std::unexpected(fmt::format("Error guardando: {}", ec.message()));
      rearranged->cid = std::move(*cid);
      rearranged->size = size;
      staged = &*rearranged;
    }
  }
  auto cid = core::media::place_shared_blob(state.data_dir, staged->path(), staged->cid, type);
  if (!cid) return std::unexpected(fmt::format("Error guardando: {}", cid.error().text()));
  // Called only once the blob is in place; on every earlier return the spool objects are destroyed
  // without a release. `size` is still read from the same object below, so release() must leave
  // that field intact.
  staged->release();
  if (type.starts_with("video/")) video_thumbnails(state.data_dir, *cid, type);
  return record_shared_file(state, *cid, name, type, staged->size);
}

// The error side has two meanings: a string is a failure to report to the page, and an empty
// optional tells share_files to skip this file and go on.
std::expected<IntakeDone, std::optional<std::string>> take_in_chosen(const CommandContext& ctx,
                                                                     const std::string& token) {
  auto file = open_chosen_file(ctx, token);
  if (!file) return std::unexpected(file.error());
  // The comparison is strict, so a file of exactly the bound still takes the in-memory road and
  // only a larger one is streamed.
  if (file->size > core::hls::streamed_media_bound()) {
    auto done = take_in_streamed(*ctx.state, *file, "share_files");
    if (!done) return std::unexpected(done.error());
    return done;
  }
  auto bytes = read_chosen_file(*file, nullptr);
  if (!bytes) return std::unexpected(bytes.error());
  // An empty file is passed over without a word.
  if (bytes->empty()) return std::unexpected(std::optional<std::string>());
  auto done = take_in_bytes(*ctx.state, std::move(*bytes), file->display_name, std::nullopt, "share_files");
  if (!done) return std::unexpected(done.error());
  return done;
}

}  // namespace

// Only the text after the last dot counts, in any letter case: "clip.MP4" gives video/mp4, while
// "a.tar.gz" is judged by "gz" and becomes application/octet-stream. A name with no dot is itself
// taken as the extension, so "png" gives image/png.
std::string mime_for_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  std::string ext(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of a UTF-8 name can be where char is signed.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "gif") return "image/gif";
  if (ext == "bmp") return "image/bmp";
  if (ext == "webp") return "image/webp";
  if (ext == "mp4") return "video/mp4";
  if (ext == "mov") return "video/quicktime";
  if (ext == "avi") return "video/x-msvideo";
  if (ext == "webm") return "video/webm";
  if (ext == "mkv") return "video/x-matroska";
  return "application/octet-stream";
}

// Gives no value for text that decodes. Otherwise it looks for a foreign byte first, then a bad
// length, and blames the padding last: "ab*d" reports byte 0x2a at offset 2, and "abcde" reports
// length 5.
std::optional<std::string> base64_fault(std::string_view text) {
  if (base64_decode(text)) return std::nullopt;
  const auto first_pad = text.find('=');
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '=' && kIntakeBase64Chars.find(c) == std::string_view::npos)
      return fmt::format("invalid byte 0x{:02x} at offset {}", static_cast<unsigned char>(c), i);
  }
  if (text.size() % 4 != 0) return fmt::format("invalid length {} (not a multiple of 4)", text.size());
  return fmt::format("invalid padding at offset {}", first_pad == std::string_view::npos ? 0 : first_pad);
}

// Files are taken in one after another, and the first real failure ends the command with that
// error. Files handled before it stay stored, recorded and announced, though the page gets no list
// of them.
Task<CommandAnswer> share_files(const CommandContext& ctx, std::vector<std::string> paths) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  std::vector<SharedFileView> views;
  for (const auto& token : paths) {
    auto done = take_in_chosen(ctx, token);
    if (!done) {
      if (done.error()) co_return std::unexpected(std::move(*done.error()));
      continue;
    }
    // A copy, because the announcement consumes its string while the view still needs its own CID
    // for the answer.
    std::string cid = done->view.cid;
    co_await state->network.start_providing(std::move(cid));
    views.push_back(std::move(done->view));
  }
  log::info(kAlbumLog, "[CMD] share_files: shared {} files", views.size());
  JsonText out;
  JsonWriter(out.text).value(views);
  co_return out;
}

Task<CommandAnswer> share_file_data(const CommandContext& ctx, std::string file_data, std::string file_name,
                                    std::string mime_type) {
  AppState* state = ctx.state;
  if (!state || !state->store) co_return std::unexpected(std::string("application state not available"));
  auto bytes = base64_decode(file_data);
  if (!bytes)
    co_return std::unexpected(fmt::format("Error decodificando base64: {}", *base64_fault(file_data)));
  // Unlike share_files, which skips an empty file quietly, this command carries a single file and
  // so must report it.
  if (bytes->empty()) co_return std::unexpected(std::string("Archivo vacío"));
  // The page's type is passed as a present value, so the file name never decides it: "photo.png"
  // sent as "video/mp4" is treated as a video.
  auto done = take_in_bytes(*state, std::move(*bytes), file_name, mime_type, "share_file_data");
  if (!done) co_return std::unexpected(std::move(done.error()));
  std::string cid = done->view.cid;
  co_await state->network.start_providing(std::move(cid));
  log::info(kAlbumLog, "[CMD] share_file_data: shared {}", file_name);
  JsonText out;
  JsonWriter(out.text).value(done->view);
  co_return out;
}

}  // namespace qb::desktop::albums
