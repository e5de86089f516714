// The window's 16 × 16 icon, compiled in as RGBA pixels. Constant; safe from any thread.
#pragma once

#include <array>
#include <cstdint>

namespace qb::desktop::host {

inline constexpr int kWindowIconSize = 16;

// 16 rows of 16 pixels, 4 bytes each (R, G, B, A): 1,024 bytes.
const std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4>& window_icon_rgba();

}  // namespace qb::desktop::host
