// Reading of ISO BMFF (MP4) files, held whole in memory or read through a ByteSource:
// box headers, the movie box and one flat sample table per audio or video track. Every
// count and size is checked against the buffer before anything is allocated, so hostile
// files cost at most memory proportional to their own size. Pure functions over an
// immutable buffer or a caller-owned source; any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/src/encoding.h"
#include "base/src/result.h"
#include "core/src/hls/streamed_source.h"

namespace qb::core::hls {

using FourCC = std::array<char, 4>;

constexpr FourCC fourcc(const char (&s)[5]) { return {s[0], s[1], s[2], s[3]}; }

struct Mp4Box {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint8_t header_len = 8;
  FourCC box_type{};

  std::uint64_t payload_offset() const { return offset + header_len; }
  std::uint64_t payload_size() const { return size - header_len; }
  std::uint64_t end() const { return offset + size; }
  bool is(const char (&t)[5]) const { return box_type == fourcc(t); }
};

struct Mp4Sample {
  std::uint64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t duration = 0;
  std::uint32_t composition_offset = 0;  // bit for bit as stored (signed in ctts v1)
  bool is_sync = false;
};

struct Mp4Track {
  std::uint32_t track_id = 0;
  std::uint32_t timescale = 0;
  bool is_audio = false;
  std::vector<Mp4Sample> samples;  // decoding order
};

struct Mp4Movie {
  std::vector<Mp4Box> top_level;
  std::optional<Mp4Box> ftyp;
  Mp4Box moov;
  std::vector<Mp4Track> tracks;  // usable audio/video tracks in trak order
};

// Big-endian readers; the caller has checked the bounds.
inline std::uint32_t read_u32(ByteSpan d, std::uint64_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
         std::uint32_t{d[at + 3]};
}
inline std::uint64_t read_u64(ByteSpan d, std::uint64_t at) {
  return (std::uint64_t{read_u32(d, at)} << 32) | read_u32(d, at + 4);
}
// Whether the box whose header starts at `at` has the four-character type `type`; the
// caller has checked that the header lies in `d`.
inline bool type_is(ByteSpan d, std::uint64_t at, const char (&type)[5]) {
  return std::equal(type, type + 4, d.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

// The header of the box at `n` of a range that ends at `end`, from `head`: the box's
// first min(16, end - n) bytes.
Result<Mp4Box> decode_box_header(ByteSpan head, std::uint64_t n, std::uint64_t end);

// One box header at `offset`; `end` is the end of the enclosing range.
Result<Mp4Box> read_box_header(ByteSpan data, std::uint64_t offset, std::uint64_t end);

// The boxes that follow one another inside the payload of `parent`, in file order.
Result<std::vector<Mp4Box>> parse_children(ByteSpan data, const Mp4Box& parent);

// The top-level boxes of the whole buffer; fewer than 8 trailing bytes are ignored.
Result<std::vector<Mp4Box>> parse_top_level(ByteSpan data);

// The flat sample table of one track. `stsz` holds the sizes; `stco`/`co64` the chunk
// offsets (one of them must be present); `stss` and `ctts` are optional.
Result<std::vector<Mp4Sample>> build_sample_table(ByteSpan data, const Mp4Box& stts, const Mp4Box& stsc,
                                                  const Mp4Box& stsz, const std::optional<Mp4Box>& stco,
                                                  const std::optional<Mp4Box>& co64,
                                                  const std::optional<Mp4Box>& stss,
                                                  const std::optional<Mp4Box>& ctts);
// The same, for tables held apart from their file: `file_size` bounds the rows as the
// whole file's length does above.
Result<std::vector<Mp4Sample>> build_sample_table(ByteSpan data, std::uint64_t file_size, const Mp4Box& stts,
                                                  const Mp4Box& stsc, const Mp4Box& stsz,
                                                  const std::optional<Mp4Box>& stco,
                                                  const std::optional<Mp4Box>& co64,
                                                  const std::optional<Mp4Box>& stss,
                                                  const std::optional<Mp4Box>& ctts);

// The movie: top-level boxes, first ftyp, first moov and its usable tracks. Tracks that
// cannot be read are skipped silently; only top-level and moov-level faults are errors.
Result<Mp4Movie> read_movie(ByteSpan data);

// The movie from the already walked top level and the bytes of its first moov (empty
// when there is none); `file_size` is the length of the whole file.
Result<Mp4Movie> read_movie_parts(std::vector<Mp4Box> top_level, ByteSpan moov_bytes,
                                  std::uint64_t file_size);

// Calls `fn` with each top-level box of `src` in file order, reading headers only; the
// first malformed header (or read failure) ends the walk with its error.
Result<void> scan_top_level(const ByteSource& src, const std::function<void(const Mp4Box&)>& fn);

// A movie read from a source without loading the media data: the same tracks and errors
// as read_movie over the whole file. `movie.top_level` holds only the first ftyp and moov.
struct SourcedMovie {
  Mp4Movie movie;
  Bytes moov_bytes;  // the first moov box, header included
  Bytes ftyp_bytes;  // the first ftyp box; empty when there is none
};
Result<SourcedMovie> read_movie(const ByteSource& src);

}  // namespace qb::core::hls
