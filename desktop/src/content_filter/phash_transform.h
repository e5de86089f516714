// The fixed arithmetic of the perceptual hash after resampling: the grey values of a
// 32 x 32 image, the 8 x 8 low-frequency cosine terms of their transform, and the bits
// those terms set against their median. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "desktop/src/thumbnails/raster.h"

namespace qb::desktop::content_filter {

inline constexpr std::uint32_t kPhashSide = 32;

// Grey values row-major: the value at column x, row y is at y * 32 + x.
using GreyBlock = std::array<std::uint8_t, kPhashSide * kPhashSide>;

// Grey of each pixel of a 32 x 32 image: a grey channel as it is, colour by its BT.709
// luminance; alpha is ignored. `img` must be 32 x 32.
GreyBlock grey_block(const thumbnails::NativeRaster& img);

// The 64 bits, C[0][0] in the most significant one: set where the term is at least the
// median of the 63 others.
std::uint64_t phash_bits(const GreyBlock& grey);

// 16 lower-case hexadecimal digits, most significant first.
std::string phash_text(std::uint64_t bits);

}  // namespace qb::desktop::content_filter
