// A synthetic photograph-like picture for benchmarks that need pictures of
// their own beside SciPy's, and the row pointers the codec reads them through.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "view/pixel_rows.h"

namespace bench {

// Shading over the whole frame, a shaded disc and a dark square with hard
// outlines, a slanted horizon over a textured ground, thin branches, a
// striped band and mild noise from a fixed generator: structure at every
// scale, as a photograph has, and the same bytes on every run.
inline std::vector<std::uint8_t> natural_picture(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
  std::uint32_t state = 0x2545F491u;
  const auto noise = [&state]() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<double>(state % 13) - 6.0;  // -6 .. 6 grey levels
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = (x + 0.5) / width;
      const double v = (y + 0.5) / height;
      // Sky-like gradient above a darker ground, split by a slanted horizon.
      double grey = v < 0.55 + 0.1 * u ? 170.0 - 60.0 * v + 20.0 * u : 70.0 + 40.0 * v;
      // Smooth light falloff from the upper left.
      grey += 25.0 * std::exp(-((u - 0.2) * (u - 0.2) + (v - 0.15) * (v - 0.15)) * 6.0);
      // A bright round object with a shaded side, and a dark square one.
      const double ru = u - 0.33, rv = v - 0.62;
      if (ru * ru + rv * rv < 0.018) grey = 200.0 - 300.0 * (ru + rv) * 0.5;
      if (std::fabs(u - 0.72) < 0.1 && std::fabs(v - 0.72) < 0.07) grey = 45.0 + 60.0 * (u - 0.62);
      // Ground texture, coarse and fine, like grass or gravel.
      if (v >= 0.55 + 0.1 * u) {
        grey += 14.0 * std::sin(x * 0.9 + 3.0 * std::sin(y * 0.21)) * std::sin(y * 0.7) +
                8.0 * std::sin(x * 0.23 + y * 0.31);
      }
      // Thin dark branches across the sky.
      if (std::fabs(v - 0.25 - 0.15 * std::sin(u * 9.0)) < 0.006) grey -= 70.0;
      if (std::fabs(u - 0.85 - 0.05 * std::sin(v * 14.0)) < 0.008 && v < 0.6) grey -= 60.0;
      // A band of soft stripes, like a fence or fabric.
      if (v > 0.85) grey += 18.0 * std::sin(u * 90.0);
      grey += noise();
      pixels[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(std::clamp(grey, 0.0, 255.0));
    }
  }
  return pixels;
}

// A picture's bytes with the row pointers the codec reads them through.
struct Picture {
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t*> rows;
  qln::PixelRows view;

  Picture(int width, int height, std::vector<std::uint8_t> data) : pixels(std::move(data)) {
    for (int y = 0; y < height; ++y) {
      rows.push_back(pixels.data() + static_cast<std::size_t>(y) * width);
    }
    view = qln::PixelRows{width, height, rows.data()};
  }
};

}  // namespace bench
