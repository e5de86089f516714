// HLS packaging: one whole MP4 file in memory becomes a fragmented-MP4 presentation
// (an init segment, one moof+mdat per media segment, every file named by its content id)
// and a VOD playlist (version 7) that names them. Pure and synchronous; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/result.h"
#include "core/src/hls/mp4_box.h"
#include "core/src/hls/streamed_source.h"

namespace qb::core::hls {

struct HlsSegment {
  Bytes data;             // moof followed by mdat
  double duration = 0.0;  // seconds of video in the segment
  std::uint32_t index = 0;
};

struct HlsPackage {
  Bytes init_segment;  // ftyp followed by moov
  std::vector<HlsSegment> segments;
  std::string manifest;
  std::vector<std::string> segment_cids;
  std::string init_cid;
};

// The content id of a blob: lower-case hex SHA-256.
std::string compute_cid(ByteSpan data);

// A box with a 32-bit size header around `payload`.
Bytes write_box(const char (&type)[5], ByteSpan payload);

// One traf (tfhd, tfdt, trun) for the samples of one track in one segment; the trun data
// offset is written as 0 and set later by patch_trun_data_offsets.
Bytes write_traf(std::uint32_t track_id, std::span<const Mp4Sample> samples, std::uint64_t base_decode_time,
                 bool is_video);

// Sets the data offset of the trun that belongs to `track_id` inside `segment`, in place.
void patch_trun_data_offsets(std::span<std::uint8_t> segment, std::uint32_t track_id,
                             std::uint32_t data_offset);

// Zeroes the entry counts of every sample table between `start` and `end` of a copied
// moov, in place; box sizes stay, so the old entries remain behind the zero counts.
void clear_sample_tables(std::span<std::uint8_t> moov, std::uint64_t start, std::uint64_t end);

// The playlist text; every line ends with a line feed.
std::string write_vod_playlist(const std::string& init_cid, const std::vector<HlsSegment>& segments,
                               const std::vector<std::string>& segment_cids, std::uint32_t target_duration);

// The playlist text from the segments' durations alone.
std::string vod_playlist(const std::string& init_cid, std::span<const double> durations,
                         const std::vector<std::string>& segment_cids, std::uint32_t target_duration);

// The playlist's target duration: the longest segment, rounded up.
std::uint32_t playlist_target_duration(std::span<const double> durations);

// One media segment's share of the samples, worked out before any sample is read.
struct SegmentCut {
  std::size_t video_from = 0, video_to = 0;  // video sample rows [from, to)
  std::size_t audio_from = 0, audio_to = 0;  // audio sample rows [from, to)
  std::uint64_t video_decode_time = 0, audio_decode_time = 0;
  std::uint64_t video_bytes = 0, audio_bytes = 0;  // the sample bytes the file holds
  std::uint64_t moof_size = 0;
  double duration = 0.0;  // seconds
  bool has_audio() const { return audio_to > audio_from; }
};

// How one movie is packaged: the tracks it uses, its init segment and the cut of every
// media segment. Planning makes every check segment_video makes, in the same order, so a
// plan exists only for a file that packages, and no sample byte is needed for it.
struct SegmentPlan {
  Mp4Movie movie;
  std::size_t video = 0;             // index into movie.tracks
  std::optional<std::size_t> audio;  // index into movie.tracks
  std::uint64_t file_size = 0;
  Bytes init_segment;
  std::vector<SegmentCut> cuts;
};

// The plan of `movie`, read from a file of `file_size` bytes whose first ftyp (empty
// when none) and first moov are given.
Result<SegmentPlan> plan_segments(Mp4Movie movie, ByteSpan ftyp, ByteSpan moov, std::uint64_t file_size);

// Media segment `k` of `plan`, its samples read from `src` (the planned file). Errors: `k`
// past the last segment, a failed read.
Result<Bytes> make_segment(const SegmentPlan& plan, std::size_t k, const ByteSource& src);

// The whole package, or the text of what made the file unusable ("no moov box found",
// "no usable tracks in MP4", "no video track", ...).
Result<HlsPackage> segment_video(ByteSpan mp4);

// The name the network task and the media commands use for the same packager.
inline Result<HlsPackage> hls_segment_mp4(ByteSpan mp4) { return segment_video(mp4); }

}  // namespace qb::core::hls
