// JPEG previews of media: an image from its bytes (fitted into a square, area-averaged,
// alpha dropped), a video from its file through the platform's frame grabber on a thread
// of its own. Keeps no state; every function is safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/encoding.h"
#include "desktop/src/platform/video_frame.h"

namespace qb::desktop::thumbnails {

inline constexpr const char* kLogTarget = "quillbeam_desktop::thumbnails";

// Profiles: bound in pixels and JPEG quality.
struct ThumbProfile {
  std::uint32_t size;
  std::uint8_t quality;
};
inline constexpr ThumbProfile kThumbs{200, 75};
inline constexpr ThumbProfile kThumbsHq{500, 85};
inline constexpr ThumbProfile kInline{400, 55};

// JPEG, PNG, GIF or WebP bytes (recognised from content) to a JPEG that fits size x size;
// none for anything else or any failure. Logs nothing.
std::optional<Bytes> make_jpeg_thumbnail(ByteSpan image, std::uint32_t size, std::uint8_t quality);

// The extension a temporary link to a video gets for its MIME type ("mp4" by default).
std::string_view video_extension_for_mime(std::string_view mime);

struct VideoThumbnailRequest {
  std::string path;
  std::string mime;
  std::uint32_t size = 0;
  std::uint8_t quality = 0;
};

// The worker's body: a temporary hard link with an extension when the file has none,
// the frame grab, the link removed again.
std::optional<Bytes> video_thumbnail_thread_body(const VideoThumbnailRequest& request,
                                                 const platform::VideoFrameGrabber& grabber);

// Runs the body on a new thread and waits for it.
std::optional<Bytes> run_video_thumbnail_worker(
    const std::string& path, const std::string& mime, std::uint32_t size, std::uint8_t quality,
    const platform::VideoFrameGrabber& grabber = platform::ffmpeg_video_frame_grabber());

}  // namespace qb::desktop::thumbnails
