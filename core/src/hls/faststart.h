// MP4 faststart: moves a movie box that follows its media data in front of it and shifts
// every chunk offset by the size of the move, so that a player reading from the front
// finds the sample tables first. Any layout that cannot be rewritten exactly comes back
// unchanged. Deterministic and pure; any thread.
#pragma once

#include <cstdint>
#include <span>

#include "base/src/encoding.h"

namespace qb::core::hls {

// The rewritten file, or `input` itself (moved through, never copied) when no exact
// rewrite exists: not MP4, moov already first, malformed boxes, more than one mdat, or a
// 32-bit chunk offset that would overflow.
Bytes faststart_mp4(Bytes input);

// Adds `shift` to every stco/co64 entry in the boxes between `start` and `end` of a
// moov copy, in place. False when a box cannot be walked or an offset would overflow;
// the copy may then be partly changed and must be dropped.
bool relocate_moov_offsets(std::span<std::uint8_t> moov, std::uint64_t start, std::uint64_t end,
                           std::uint64_t shift);

}  // namespace qb::core::hls

namespace qb::core::media {
// The media commands call faststart as part of storing a video.
using hls::faststart_mp4;
}  // namespace qb::core::media
