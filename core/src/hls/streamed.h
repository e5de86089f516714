// Packaging of media files too large to hold whole: the fast-start rewrite that keeps only
// the movie box in memory and copies the rest in blocks, and the HLS packager that reads
// each segment's samples from the stored file. Both give byte for byte what their
// in-memory forms give for the same file (same CIDs, same playlist). Blocking file work;
// any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/result.h"

namespace qb::core::hls {

// Files above this many bytes are packaged from disk.
inline constexpr std::uint64_t kStreamedMediaBound = 268435456;

// The bound in force: kStreamedMediaBound unless a test lowered it.
std::uint64_t streamed_media_bound();
void set_streamed_media_bound_for_tests(std::uint64_t bytes);

// Writes the fast-start form of the MP4 at `in` to the new file `out` (created, never
// replaced) and answers true; answers false and writes nothing when faststart_mp4 would
// give its input back unchanged. Errors: the file cannot be read or `out` written (then
// `out` is removed).
Result<bool> faststart_mp4_file(const std::filesystem::path& in, const std::filesystem::path& out);

// A presentation of a stored MP4: what segment_video gives, without the segments' bytes.
struct StreamedPackage {
  Bytes init_segment;
  std::string init_cid;
  std::vector<double> durations;  // per media segment, seconds
  std::vector<std::string> segment_cids;
  std::string manifest;
};

// Called with each media segment in playback order, one call at a time, on the caller's
// thread (the next segment is made meanwhile): its index, its bytes (the callee may keep
// them), its duration and its CID.
using SegmentSink =
    std::function<void(std::uint32_t index, Bytes bytes, double duration, const std::string& cid)>;

// Packages the MP4 at `path`, making one media segment at a time from the file's samples.
// Errors: those of segment_video, and a file that cannot be read.
Result<StreamedPackage> segment_video_file(const std::filesystem::path& path, const SegmentSink& on_segment);

// The one media segment `index` of the MP4 at `path`, made alone; an error for an index
// past the last segment.
Result<Bytes> segment_video_file_one(const std::filesystem::path& path, std::uint32_t index);

// The init segment of the MP4 at `path` (segment_video's init_segment), made from the
// movie box alone; the errors of segment_video_file.
Result<Bytes> segment_video_file_init(const std::filesystem::path& path);

}  // namespace qb::core::hls
