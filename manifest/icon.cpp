// The default window icon, drawn in code: no image file to ship or decode.
#include "manifest/manifest.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace sorvanel::manifest {

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// Signed distance from (x, y) to a rectangle with rounded corners, negative
// inside.
double rounded_rect_distance(double x, double y, double left, double top, double right,
                             double bottom, double radius) {
  const double cx = std::clamp(x, left + radius, right - radius);
  const double cy = std::clamp(y, top + radius, bottom - radius);
  return std::hypot(x - cx, y - cy) - radius;
}

}  // namespace

std::vector<std::uint8_t> draw_icon() {
  // A dark tile with a sound wave above two subtitle lines. Each pixel is
  // sampled 4 x 4 times so the rounded edges are smooth at 32 pixels.
  struct Shape {
    double left, top, right, bottom, radius;
    Rgb colour;
  };
  constexpr Rgb kTile{30, 43, 74}, kWave{125, 211, 252}, kLine{255, 255, 255},
      kSecond{148, 163, 184};
  const std::array<Shape, 6> shapes{{
      {0.5, 0.5, 31.5, 31.5, 7.0, kTile},
      {10.0, 8.0, 12.5, 15.0, 1.25, kWave},
      {14.75, 5.0, 17.25, 18.0, 1.25, kWave},
      {19.5, 8.0, 22.0, 15.0, 1.25, kWave},
      {6.0, 20.5, 26.0, 23.0, 1.25, kLine},
      {9.0, 25.0, 23.0, 27.5, 1.25, kSecond},
  }};
  constexpr int kSamples = 4;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kIconSize) * kIconSize * 4, 0);
  for (int py = 0; py < kIconSize; ++py) {
    for (int px = 0; px < kIconSize; ++px) {
      double r = 0, g = 0, b = 0, a = 0;
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = px + (sx + 0.5) / kSamples, y = py + (sy + 0.5) / kSamples;
          // The topmost shape that covers the sample gives its colour.
          for (auto it = shapes.rbegin(); it != shapes.rend(); ++it) {
            if (rounded_rect_distance(x, y, it->left, it->top, it->right, it->bottom, it->radius) <=
                0) {
              r += it->colour.r;
              g += it->colour.g;
              b += it->colour.b;
              a += 1;
              break;
            }
          }
        }
      }
      auto* out = &rgba[(static_cast<std::size_t>(py) * kIconSize + px) * 4];
      if (a > 0) {
        out[0] = static_cast<std::uint8_t>(std::lround(r / a));
        out[1] = static_cast<std::uint8_t>(std::lround(g / a));
        out[2] = static_cast<std::uint8_t>(std::lround(b / a));
        out[3] = static_cast<std::uint8_t>(std::lround(255.0 * a / (kSamples * kSamples)));
      }
    }
  }
  return rgba;
}

}  // namespace sorvanel::manifest
