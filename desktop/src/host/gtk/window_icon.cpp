#include "desktop/src/host/gtk/window_icon.h"

namespace qb::desktop::host {

namespace {

// A teal disc on transparency crossed by a dark quill stroke, the page icon's motif.
constexpr std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> make_icon() {
  std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4> px{};
  for (int y = 0; y < kWindowIconSize; ++y) {
    for (int x = 0; x < kWindowIconSize; ++x) {
      const int dx = 2 * x - 15, dy = 2 * y - 15;  // centre at 7.5, 7.5 in half pixels
      const int d2 = dx * dx + dy * dy;
      std::uint8_t r = 0, g = 0, b = 0, a = 0;
      if (d2 <= 15 * 15) {
        r = 0x00, g = 0xb8, b = 0x94, a = 0xff;
        if (d2 > 13 * 13) a = 0xa0;  // a softer rim
        const int stroke = x + y - 15;
        if (stroke >= -1 && stroke <= 1 && x >= 4 && x <= 11) r = 0x0a, g = 0x0a, b = 0x0f;
      }
      const int i = (y * kWindowIconSize + x) * 4;
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = a;
    }
  }
  return px;
}

constexpr auto kIconPixels = make_icon();

}  // namespace

const std::array<std::uint8_t, kWindowIconSize * kWindowIconSize * 4>& window_icon_rgba() {
  return kIconPixels;
}

}  // namespace qb::desktop::host
