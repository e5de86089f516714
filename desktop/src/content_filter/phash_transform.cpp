#include "desktop/src/content_filter/phash_transform.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

namespace qb::desktop::content_filter {

namespace {

// Luminance weights of the sRGB (BT.709) primaries with a D65 white, as single-precision
// values; the rounded 0.2126 / 0.7152 / 0.0722 give a different grey for some pixels.
constexpr float kLumaRed = 0.21264784f;
constexpr float kLumaGreen = 0.71517921f;
constexpr float kLumaBlue = 0.072173037f;

template <class T>
float unit_sample(T v) {
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return static_cast<float>(v) * (1.0f / 255.0f);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return static_cast<float>(v) * (1.0f / 65535.0f);
  } else {
    return v;
  }
}

std::uint8_t grey_of(float y) {
  const float v = std::round(y * 255.0f);
  // Written so that a NaN from a float image lands on 0 rather than in a cast.
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

constexpr double kPhashPi = 3.141592653589793;
constexpr int kPhashTerms = 8;

}  // namespace

GreyBlock grey_block(const thumbnails::NativeRaster& img) {
  GreyBlock out{};
  const std::uint32_t ch = img.channels;
  std::visit(
      [&](const auto& s) {
        for (std::size_t i = 0; i < out.size(); ++i) {
          const auto* px = s.data() + i * ch;
          const float y = ch <= 2 ? unit_sample(px[0])
                                  : kLumaRed * unit_sample(px[0]) + kLumaGreen * unit_sample(px[1]) +
                                        kLumaBlue * unit_sample(px[2]);
          out[i] = grey_of(y);
        }
      },
      img.samples);
  return out;
}

std::uint64_t phash_bits(const GreyBlock& grey) {
  // cos(((2k + 1) * pi * u) / 64) for the 8 frequencies and 32 positions, each evaluated
  // as the per-term expression would be, so the table changes no bit.
  double cosines[kPhashTerms][kPhashSide];
  for (int u = 0; u < kPhashTerms; ++u) {
    for (std::uint32_t k = 0; k < kPhashSide; ++k) {
      cosines[u][k] = std::cos(((static_cast<double>(2 * k + 1) * kPhashPi) * u) * (1.0 / 64.0));
    }
  }
  // Unnormalised terms, x outer and y inner, one accumulator each: any other order or a
  // normalisation factor moves the median and the bits.
  double terms[kPhashTerms * kPhashTerms];
  for (int u = 0; u < kPhashTerms; ++u) {
    for (int v = 0; v < kPhashTerms; ++v) {
      double acc = 0.0;
      for (std::uint32_t x = 0; x < kPhashSide; ++x) {
        for (std::uint32_t y = 0; y < kPhashSide; ++y) {
          acc += (static_cast<double>(grey[y * kPhashSide + x]) * cosines[u][x]) * cosines[v][y];
        }
      }
      terms[u * kPhashTerms + v] = acc;
    }
  }
  double rest[kPhashTerms * kPhashTerms - 1];
  std::copy(terms + 1, terms + kPhashTerms * kPhashTerms, rest);
  std::sort(rest, rest + kPhashTerms * kPhashTerms - 1);
  const double median = rest[31];
  std::uint64_t bits = 0;
  for (int i = 0; i < kPhashTerms * kPhashTerms; ++i) {
    if (terms[i] >= median) bits |= std::uint64_t{1} << (63 - i);
  }
  return bits;
}

std::string phash_text(std::uint64_t bits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kDigits[bits & 0xF];
    bits >>= 4;
  }
  return out;
}

}  // namespace qb::desktop::content_filter
