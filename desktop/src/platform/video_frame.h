// The video-thumbnail service of the platform: a still of a video file scaled to fit a
// square, as the desktop shell would give it. The Linux implementation decodes a frame
// with FFmpeg; tests may pass any other grabber. A grabber is called from one thread at a
// time per request and keeps no state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "desktop/src/thumbnails/raster.h"

namespace qb::desktop::platform {

struct VideoFrameGrabber {
  // An RGB raster (3 channels) of at most `bound` x `bound` pixels, aspect kept; none
  // when the file holds no decodable video.
  std::function<std::optional<thumbnails::Raster>(const std::filesystem::path& path, std::uint32_t bound)>
      grab;
};

// FFmpeg: the first decodable frame of the best video stream, scaled with area averaging.
VideoFrameGrabber ffmpeg_video_frame_grabber();

}  // namespace qb::desktop::platform
