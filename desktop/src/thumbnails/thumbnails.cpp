/*
 * Turns image bytes and video files into JPEG previews. An image is decoded, fitted, resampled,
 * stripped of alpha and encoded in one call on the caller's thread. A video enters through
 * run_video_thumbnail_worker, which runs the body on a thread it joins, so the caller blocks until
 * the frame grab ends. The grabber gets the wanted size and its frame is encoded without
 * resampling here. Failure of any stage shows up as an empty optional.
 */
#include "desktop/src/thumbnails/thumbnails.h"

#include <fmt/format.h>

#include <exception>
#include <random>
#include <thread>

#include "base/src/log.h"
#include "desktop/src/thumbnails/raster.h"

namespace qb::desktop::thumbnails {

namespace fs = std::filesystem;

namespace {

std::string uuid_v4() {
  std::random_device rd;
  std::uint8_t b[16];
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  // The high half of byte 6 becomes version 4 and the top two bits of byte 8 become binary 10, as
  // a random UUID requires: 0xC7 turns into 0x47 in the first place and 0x87 in the second.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = hex_encode(ByteSpan(b, 16));
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20));
}

// A dot anywhere but at the start of the name counts, a trailing dot included.
bool has_extension(const fs::path& p) {
  // Only the last path component is searched, so "a.b/clip" has no extension.
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot != 0;
}

}  // namespace

std::optional<Bytes> make_jpeg_thumbnail(ByteSpan image, std::uint32_t size, std::uint8_t quality) {
  if (size == 0) return std::nullopt;
  // The decoder is told the target size so that a large JPEG can be decoded at a
  // fraction of its size; the output size is still computed from the stored size.
  std::uint32_t sw = 0, sh = 0;
  auto decoded = decode_image(image, size, size, &sw, &sh);
  if (!decoded || sw == 0 || sh == 0) return std::nullopt;
  // Uses the stored size because a reduced decode may round its sides and shift the ratio;
  // 4000x3000 with size 200 gives 200x150.
  const auto [nw, nh] = fit_size(sw, sh, size);
  Raster small = resample_area(*decoded, nw, nh);
  return encode_jpeg(drop_alpha(std::move(small)), quality);
}

std::string_view video_extension_for_mime(std::string_view mime) {
  if (mime == "video/mp4") return "mp4";
  if (mime == "video/quicktime") return "mov";
  if (mime == "video/x-msvideo") return "avi";
  if (mime == "video/webm") return "webm";
  if (mime == "video/x-matroska") return "mkv";
  if (mime == "video/x-ms-wmv") return "wmv";
  if (mime == "video/3gpp") return "3gp";
  if (mime == "video/x-flv") return "flv";
  return "mp4";
}

std::optional<Bytes> video_thumbnail_thread_body(const VideoThumbnailRequest& request,
                                                 const platform::VideoFrameGrabber& grabber) {
  fs::path use = request.path;
  std::optional<fs::path> link;
  if (!has_extension(use)) {
    // The link sits beside the video because a hard link cannot cross volumes. A bare file name
    // has an empty parent, hence ".".
    fs::path folder = use.parent_path();
    if (folder.empty()) folder = ".";
    const fs::path candidate =
        folder / fmt::format("_vthumb_{}.{}", uuid_v4(), video_extension_for_mime(request.mime));
    std::error_code ec;
    // Failure is not fatal: `use` still names the original path and `link` stays empty, so nothing
    // is removed later.
    fs::create_hard_link(use, candidate, ec);
    if (ec) {
      log::warn(kLogTarget, "Hard link failed ({}), trying original path", ec.message());
    } else {
      log::debug(kLogTarget, "Created temp hard link: {}", candidate.string());
      link = candidate;
      use = candidate;
    }
  }
  std::optional<Bytes> out;
  if (grabber.grab) {
    if (auto frame = grabber.grab(use, request.size); frame && frame->width > 0 && frame->height > 0) {
      log::debug(kLogTarget, "Shell thumbnail bitmap: {}x{}", frame->width, frame->height);
      // The cast makes the product std::size_t before multiplying; 40000x40000x3 would not fit 32
      // bits. A longer buffer is accepted, a shorter one yields no preview.
      if (frame->channels == 3 && frame->pixels.size() >= std::size_t{frame->width} * frame->height * 3) {
        out = encode_jpeg(*frame, request.quality);
      }
    }
  }
  if (link) {
    std::error_code ec;
    fs::remove(*link, ec);
  }
  return out;
}

std::optional<Bytes> run_video_thumbnail_worker(const std::string& path, const std::string& mime,
                                                std::uint32_t size, std::uint8_t quality,
                                                const platform::VideoFrameGrabber& grabber) {
  log::info(kLogTarget, "Video thumbnail request: {} ({}px, q{}, {})", path, size, quality, mime);
  VideoThumbnailRequest request{path, mime, size, quality};
  std::optional<Bytes> result;
  bool crashed = false;
  try {
    // An exception leaving a thread function would terminate the process, so it becomes a flag.
    // `result` and `crashed` need no lock because they are read only after the join.
    std::thread worker([&] {
      try {
        result = video_thumbnail_thread_body(request, grabber);
      } catch (...) {
        crashed = true;
      }
    });
    worker.join();
  } catch (const std::exception&) {
    // The system refused a thread: no preview for this request.
    crashed = true;
  }
  if (crashed) {
    log::error(kLogTarget, "Video thumbnail thread panicked: {}", "Any { .. }");
    return std::nullopt;
  }
  if (!result) {
    log::warn(kLogTarget, "Video thumbnail generation returned None: {}", path);
    return std::nullopt;
  }
  log::info(kLogTarget, "Video thumbnail generated: {}", path);
  return result;
}

}  // namespace qb::desktop::thumbnails
