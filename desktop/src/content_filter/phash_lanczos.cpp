#include "desktop/src/content_filter/phash_lanczos.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <type_traits>
#include <vector>

namespace qb::desktop::content_filter {

namespace {

// The source positions one output position reads, from `first` on, and their weights.
struct LanczosTaps {
  std::uint32_t first = 0;
  std::vector<float> weights;
};

float lanczos_sinc(float t) {
  if (t == 0.0f) return 1.0f;
  const float a = t * std::numbers::pi_v<float>;
  return std::sin(a) / a;
}

float lanczos3_kernel(float t) {
  return std::fabs(t) < 3.0f ? lanczos_sinc(t) * lanczos_sinc(t / 3.0f) : 0.0f;
}

std::vector<LanczosTaps> lanczos_taps(std::uint32_t n, std::uint32_t target) {
  const float scale = static_cast<float>(n) / static_cast<float>(target);
  // When shrinking, the kernel widens by the scale so every source sample contributes.
  const float widening = std::max(1.0f, scale);
  const float support = 3.0f * widening;
  const auto last = static_cast<std::int64_t>(n);
  std::vector<LanczosTaps> out(target);
  for (std::uint32_t k = 0; k < target; ++k) {
    const float centre = (static_cast<float>(k) + 0.5f) * scale;
    const std::int64_t lo =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(centre - support)), 0, last - 1);
    const std::int64_t hi =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::ceil(centre + support)), lo + 1, last);
    const float origin = centre - 0.5f;
    auto& taps = out[k];
    taps.first = static_cast<std::uint32_t>(lo);
    taps.weights.reserve(static_cast<std::size_t>(hi - lo));
    float sum = 0.0f;
    for (std::int64_t j = lo; j < hi; ++j) {
      const float w = lanczos3_kernel((static_cast<float>(j) - origin) / widening);
      taps.weights.push_back(w);
      sum += w;
    }
    for (float& w : taps.weights) w /= sum;
  }
  return out;
}

template <class T>
T finish_sample(float v) {
  if constexpr (std::is_same_v<T, float>) {
    return std::clamp(v, 0.0f, 1.0f);
  } else {
    constexpr float kMax = static_cast<float>(std::numeric_limits<T>::max());
    return static_cast<T>(std::round(std::clamp(v, 0.0f, kMax)));
  }
}

// One output row at a time: its vertical sums over the whole source width, then the
// horizontal pass over those sums. Each output row depends on its own sums only, so this
// gives the same values as a full intermediate image while holding one row of it.
template <class T>
std::vector<T> lanczos_samples(const std::vector<T>& src, std::uint32_t src_w, std::uint32_t src_h,
                               std::uint32_t channels, std::uint32_t dst_w, std::uint32_t dst_h) {
  const auto rows = lanczos_taps(src_h, dst_h);
  const auto cols = lanczos_taps(src_w, dst_w);
  const std::size_t src_stride = std::size_t{src_w} * channels;
  std::vector<T> out(std::size_t{dst_w} * dst_h * channels);
  std::vector<float> sums(src_stride);
  for (std::uint32_t k = 0; k < dst_h; ++k) {
    std::fill(sums.begin(), sums.end(), 0.0f);
    const auto& vt = rows[k];
    for (std::size_t j = 0; j < vt.weights.size(); ++j) {
      const float w = vt.weights[j];
      const T* line = src.data() + (vt.first + j) * src_stride;
      for (std::size_t i = 0; i < src_stride; ++i) sums[i] += static_cast<float>(line[i]) * w;
    }
    T* dst = out.data() + std::size_t{k} * dst_w * channels;
    for (std::uint32_t m = 0; m < dst_w; ++m) {
      const auto& ht = cols[m];
      for (std::uint32_t c = 0; c < channels; ++c) {
        float acc = 0.0f;
        for (std::size_t j = 0; j < ht.weights.size(); ++j) {
          acc += sums[(ht.first + j) * channels + c] * ht.weights[j];
        }
        dst[std::size_t{m} * channels + c] = finish_sample<T>(acc);
      }
    }
  }
  return out;
}

}  // namespace

thumbnails::NativeRaster resample_lanczos3(const thumbnails::NativeRaster& src, std::uint32_t width,
                                           std::uint32_t height) {
  if (src.width == width && src.height == height) return src;
  thumbnails::NativeRaster out{width, height, src.channels, {}};
  std::visit(
      [&](const auto& samples) {
        out.samples = lanczos_samples(samples, src.width, src.height, src.channels, width, height);
      },
      src.samples);
  return out;
}

}  // namespace qb::desktop::content_filter
