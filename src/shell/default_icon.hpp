#pragma once
// The program's icon (window and tray): 32 by 32 RGBA pixels, rows from the top, drawn at
// compile time so that the pixels lie in the program's static data. A dark grey rounded
// square bearing a light folder outline with the monogram "C".
#include <array>
#include <cstdint>

namespace calvenmoor::shell {

inline constexpr int kIconSize = 32;
using IconPixels = std::array<std::uint8_t, kIconSize * kIconSize * 4>;

namespace icon_detail {

constexpr bool in_rounded_square(int x, int y, int radius) {
  int cx = x < radius ? radius : (x > kIconSize - 1 - radius ? kIconSize - 1 - radius : x);
  int cy = y < radius ? radius : (y > kIconSize - 1 - radius ? kIconSize - 1 - radius : y);
  int dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= radius * radius;
}

// The folder: a tab on the upper left, then the body, drawn as an outline 2 pixels wide.
constexpr bool on_folder_outline(int x, int y) {
  bool body = x >= 6 && x <= 25 && y >= 10 && y <= 24;
  bool body_inner = x >= 8 && x <= 23 && y >= 12 && y <= 22;
  bool tab = x >= 6 && x <= 13 && y >= 8 && y <= 10;
  return (body && !body_inner) || tab;
}

// The monogram: a ring of radius 2.5..4 around (15.5, 17), open towards the right.
constexpr bool on_monogram(int x, int y) {
  int dx2 = 2 * x - 31, dy2 = 2 * y - 34;  // doubled offsets from the centre
  int d = dx2 * dx2 + dy2 * dy2;
  bool ring = d >= 5 * 5 && d <= 8 * 8;
  bool opening = dx2 > 1 && dy2 * dy2 < 4 * 4;
  return ring && !opening;
}

constexpr IconPixels draw() {
  IconPixels pixels{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      std::uint8_t value = 0x30;  // the dark ground (also behind the rounded corners)
      if (on_folder_outline(x, y) || on_monogram(x, y)) value = 0xE6;
      std::size_t at = static_cast<std::size_t>((y * kIconSize + x) * 4);
      bool corner = !in_rounded_square(x, y, 6);
      pixels[at] = corner ? 0x18 : value;
      pixels[at + 1] = corner ? 0x18 : value;
      pixels[at + 2] = corner ? 0x1C : (value == 0x30 ? 0x36 : value);
      pixels[at + 3] = 0xFF;  // every pixel opaque
    }
  }
  return pixels;
}

}  // namespace icon_detail

inline constexpr IconPixels kDefaultIconRgba = icon_detail::draw();

}  // namespace calvenmoor::shell
