// Decoded images and the pixel work of thumbnails: format detection from content,
// decoding of JPEG, PNG, GIF (first frame) and WebP into 8-bit channels or, for image
// fingerprints, into the samples as stored; area-averaging resampling, and JPEG encoding.
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/src/encoding.h"

namespace qb::desktop::thumbnails {

// 8 bits per channel, rows top to bottom without padding. channels: 1 grey, 2 grey and
// alpha, 3 RGB, 4 RGBA.
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::vector<std::uint8_t> pixels;
};

// Decoders refuse images whose pixels would need more than this.
inline constexpr std::uint64_t kDecodeLimitBytes = 512ull * 1024 * 1024;

// True when a w x h image of `channels` samples of `sample_bytes` each fits the limit;
// never overflows, whatever the sizes a header claims.
bool fits_decode_limit(std::uint64_t width, std::uint64_t height, std::uint32_t channels,
                       std::uint32_t sample_bytes);

// An image in the channel layout and sample type its file stores: 16-bit PNG samples stay
// 16-bit. channels as in Raster; rows top to bottom without padding. The float alternative
// holds samples scaled to 0..1 (no decoder here produces it yet).
struct NativeRaster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>, std::vector<float>> samples;
};

enum class ImageFormat { jpeg, png, gif, webp };
std::optional<ImageFormat> detect_image_format(ByteSpan data);

// Decodes a recognised image. `hint_width`/`hint_height` (the final thumbnail size) let
// the JPEG decoder skip detail it would average away; the result is then smaller than the
// source but never smaller than twice the hint. `source_width`/`source_height` receive the
// size of the image as stored.
std::optional<Raster> decode_image(ByteSpan data, std::uint32_t hint_width = 0, std::uint32_t hint_height = 0,
                                   std::uint32_t* source_width = nullptr,
                                   std::uint32_t* source_height = nullptr);

// Decodes a recognised image at full size: the first frame of an animation (on its
// canvas, as RGBA), palettes expanded to RGB or RGBA, grey below 8 bits widened to 8. None
// for any other content, a truncated or corrupt image, one whose layout is not grey, grey
// and alpha, RGB or RGBA (a CMYK JPEG), and one over kDecodeLimitBytes, which is checked
// from the header before any pixel buffer exists.
std::optional<NativeRaster> decode_image_native(ByteSpan data);

// Size of an image of w x h fitted into a square of `bound`, each side at least 1.
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t w, std::uint32_t h, std::uint32_t bound);

// Area-averaging resample (box filter; linear blend where the footprint is under a pixel).
Raster resample_area(const Raster& src, std::uint32_t width, std::uint32_t height);

// Grey stays grey, everything else becomes RGB; alpha is dropped, not blended.
Raster drop_alpha(Raster src);

// Baseline JPEG of a grey or RGB raster; none when encoding fails.
std::optional<Bytes> encode_jpeg(const Raster& img, int quality);

}  // namespace qb::desktop::thumbnails
