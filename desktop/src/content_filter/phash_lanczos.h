// Lanczos resampling (a = 3) of a decoded image to a fixed size, in the image's own layout
// and sample type, for the perceptual hash. Every operation is single precision in a fixed
// order, so the result is the same bits on every machine with the same libm. Pure; safe
// from any thread.
#pragma once

#include <cstdint>

#include "desktop/src/thumbnails/raster.h"

namespace qb::desktop::content_filter {

// `src` resampled to width x height without keeping the aspect ratio: rows first, then
// columns; the intermediate values stay unrounded and the final ones are clamped to the
// sample range, then rounded half away from zero (float samples, 0..1, are only clamped).
// An image already of that size is returned unchanged. `src` must hold width * height *
// channels samples, each side at least 1.
thumbnails::NativeRaster resample_lanczos3(const thumbnails::NativeRaster& src, std::uint32_t width,
                                           std::uint32_t height);

}  // namespace qb::desktop::content_filter
