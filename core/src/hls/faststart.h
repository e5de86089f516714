// MP4 faststart: moves a movie box that follows its media data in front of it and shifts
// every chunk offset by the size of the move, so that a player reading from the front
// finds the sample tables first. The planning reads through a ByteSource, so the streamed
// form (streamed.h) gives the same bytes. Any layout that cannot be rewritten exactly
// comes back unchanged. Deterministic and pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "base/src/encoding.h"
#include "base/src/result.h"
#include "core/src/hls/streamed_source.h"

namespace qb::core::hls {

// The rewritten file (rewritten in the buffer of `input`, which keeps its length), or
// `input` itself (moved through, never copied) when no exact rewrite exists: not MP4,
// moov already first, malformed boxes, more than one mdat, or a 32-bit chunk offset that
// would overflow.
Bytes faststart_mp4(Bytes input);

// Adds `shift` to every stco/co64 entry in the boxes between `start` and `end` of a
// moov copy, in place. False when a box cannot be walked or an offset would overflow;
// the copy may then be partly changed and must be dropped.
bool relocate_moov_offsets(std::span<std::uint8_t> moov, std::uint64_t start, std::uint64_t end,
                           std::uint64_t shift);

// How the rewrite changes one file: the media data box from `mdat_offset` on is moved
// back by `moov_size`, and the movie box (at `moov_offset`, rewritten into `moved`) goes
// in front of it.
struct FaststartPlan {
  std::uint64_t mdat_offset = 0;
  std::uint64_t moov_offset = 0;
  std::uint64_t moov_size = 0;
  Bytes moved;
};

// The rewrite of the file in `src`, reading box headers and the movie box only; none when
// faststart_mp4 would give the file back unchanged. Errors: a failed read.
Result<std::optional<FaststartPlan>> plan_faststart(const ByteSource& src);

// The log lines of a rewrite, shared by the in-memory and the streamed form.
void log_faststart_unchanged(std::uint64_t size);
void log_faststart_moved(std::uint64_t in_size, std::uint64_t out_size);

}  // namespace qb::core::hls

namespace qb::core::media {
// The media commands call faststart as part of storing a video.
using hls::faststart_mp4;
}  // namespace qb::core::media
