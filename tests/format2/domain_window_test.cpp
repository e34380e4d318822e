// The window screen of the format-2 search: the fast kernels give the
// portable products, every version's float bounds keep their promise at the
// very edge, a limit just over a domain's least error, and each row's
// largest bound is its largest.
#include "encoder/format2/domain_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/block_dot.h"
#include "kernels/simd.h"

namespace qln::test {
namespace {

// A half-size picture and its domains' statistics for one domain size, as
// the search computes them.
struct Domains {
  int width = 0, height = 0, dw = 0, dh = 0;
  std::vector<std::int16_t> half;
  std::vector<float> means, inverse_variances;  // (width - dw + 1) a row
  int stats_width() const { return width - dw + 1; }
};

Domains make_domains(int width, int height, int dw, int dh, int kind, std::mt19937& random) {
  Domains d;
  d.width = width;
  d.height = height;
  d.dw = dw;
  d.dh = dh;
  d.half.resize(static_cast<std::size_t>(width) * height);
  std::uniform_int_distribution<int> grey(0, 255);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int v = grey(random);
      if (kind == 1) v = ((x / 3 + y / 2) % 2) * 255;   // hard edges, every sum large
      if (kind == 2) v = (x + y) % 7 == 0 ? 255 : 254;  // nearly flat, large means
      if (kind == 3 && x < width / 2) v = 200;          // flat domains on the left
      d.half[static_cast<std::size_t>(y) * width + x] = static_cast<std::int16_t>(v);
    }
  }
  const int sw = d.stats_width(), rows = height - dh + 1;
  d.means.resize(static_cast<std::size_t>(sw) * rows);
  d.inverse_variances.resize(d.means.size());
  const double n = static_cast<double>(dw) * dh;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < sw; ++x) {
      std::int64_t s = 0, ss = 0;
      for (int j = 0; j < dh; ++j) {
        for (int i = 0; i < dw; ++i) {
          const std::int64_t v = d.half[static_cast<std::size_t>(y + j) * width + x + i];
          s += v;
          ss += v * v;
        }
      }
      const double ds = static_cast<double>(s);
      const double variance = static_cast<double>(ss) - ds * ds / n;
      d.means[static_cast<std::size_t>(y) * sw + x] = static_cast<float>(ds / n);
      d.inverse_variances[static_cast<std::size_t>(y) * sw + x] =
          variance > 0.5 ? static_cast<float>(1.0 / variance) : 0.0f;
    }
  }
  return d;
}

// For every non-flat domain of the window (of the lattice of that step):
// the same product from both, and from each a bound over the threshold of a
// limit a hair over the domain's least error (what the search's exact
// screen would pass), where the least error is under the energy.
void expect_screens_agree(const Domains& d, const std::vector<std::int16_t>& block, double sum,
                          double energy, int x0, int x1, int y0, int y1, int step = 1) {
  DomainWindow2 w;
  w.block = block.data();
  w.dw = d.dw;
  w.dh = d.dh;
  w.half = d.half.data();
  w.half_width = d.width;
  w.x0 = x0;
  w.x1 = x1;
  w.y0 = y0;
  w.y1 = y1;
  w.step = step;
  w.means = d.means.data();
  w.inverse_variances = d.inverse_variances.data();
  w.stats_width = d.stats_width();
  w.sum = sum;
  WindowScreen2 fast, portable;
  screen_window2(w, &fast);
  screen_window2_portable(w, &portable);
  ASSERT_EQ(fast.pitch, portable.pitch);
  int checked = 0;
  for (int y = y0, r = 0; y <= y1; y += step, ++r) {
    // Each row's largest bound, which lets the search pass over the row.
    const int count = (x1 - x0) / step + 1;
    for (const WindowScreen2* screen : {&fast, &portable}) {
      const float* row = screen->bounds.data() + static_cast<std::size_t>(r) * screen->pitch;
      float largest = -std::numeric_limits<float>::infinity();
      for (int i = 0; i < count; ++i) largest = std::max(largest, row[i]);
      EXPECT_EQ(screen->row_bounds[static_cast<std::size_t>(r)], largest) << "row " << y;
    }
    for (int x = x0, i = 0; x <= x1; x += step, ++i) {
      const std::size_t at = static_cast<std::size_t>(r) * fast.pitch + i;
      const std::size_t stat = static_cast<std::size_t>(y) * d.stats_width() + x;
      const float inverse = d.inverse_variances[stat];
      if (inverse == 0.0f) {
        EXPECT_EQ(fast.bounds[at], -std::numeric_limits<float>::infinity());
        EXPECT_EQ(portable.bounds[at], -std::numeric_limits<float>::infinity());
        continue;
      }
      const std::int32_t product =
          block_dot_portable(block.data(), d.dw, d.dh, d.half.data() + y * d.width + x, d.width);
      ASSERT_EQ(fast.products[at], product) << "domain " << x << ", " << y;
      ASSERT_EQ(portable.products[at], product);
      const double covariance = product - sum * d.means[stat];
      const double least = energy - covariance * covariance * inverse;
      const double limit = std::nextafter(least, std::numeric_limits<double>::infinity());
      if (!(limit < energy)) continue;
      const float threshold = screen_threshold2(energy, limit);
      EXPECT_GT(fast.bounds[at], threshold) << "domain " << x << ", " << y;
      EXPECT_GT(portable.bounds[at], threshold) << "domain " << x << ", " << y;
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(Format2DomainWindow, FastKernelsGiveThePortableProductsAndBoundsThatHold) {
  // spare: how much wider the picture is than the domain; under 15, too
  // narrow for the AVX2 kernels' sixteen windows ending with the row.
  struct Case {
    int dw, dh, kind, spare;
  };
  std::mt19937 random(2027);
  std::uniform_int_distribution<int> grey(0, 255);
  for (const Case c :
       {Case{2, 2, 0, 40}, Case{2, 4, 1, 40}, Case{4, 2, 0, 40}, Case{4, 8, 2, 40},
        Case{8, 4, 0, 40}, Case{8, 16, 1, 40}, Case{16, 8, 0, 40}, Case{16, 32, 3, 40},
        Case{32, 16, 1, 40}, Case{64, 32, 0, 40}, Case{2, 2, 3, 40}, Case{8, 8, 2, 40},
        Case{8, 8, 0, 12}, Case{2, 2, 1, 9}, Case{4, 4, 0, 14}, Case{8, 2, 0, 15}}) {
    SCOPED_TRACE(testing::Message() << c.dw << " x " << c.dh << ", picture kind " << c.kind << ", "
                                    << c.spare << " spare columns");
    const int width = c.dw + c.spare, height = c.dh + 20;
    const Domains d = make_domains(width, height, c.dw, c.dh, c.kind, random);
    // A block near a domain on the right (so that some least errors are
    // small) and another at random, both at 0..255.
    for (int trial = 0; trial < 2; ++trial) {
      std::vector<std::int16_t> block(static_cast<std::size_t>(c.dw) * c.dh);
      for (int j = 0; j < c.dh; ++j) {
        for (int i = 0; i < c.dw; ++i) {
          const int near =
              d.half[static_cast<std::size_t>(j + 5) * width + i + c.spare * 5 / 8] * 3 / 4 + 20;
          const int v = trial == 0 ? near + (i * 5 + j * 3) % 11 : grey(random);
          block[static_cast<std::size_t>(j) * c.dw + i] = static_cast<std::int16_t>(v);
        }
      }
      double sum = 0.0, squares = 0.0;
      for (const std::int16_t v : block) {
        sum += v;
        squares += static_cast<double>(v) * v;
      }
      const double energy = squares - sum * sum / block.size();
      // The whole width, so that the AVX2 kernels' edge paths run; and a
      // window in the middle, read with room to spare.
      const int last_x = width - c.dw, last_y = height - c.dh;
      expect_screens_agree(d, block, sum, energy, 0, last_x, 0, last_y);
      expect_screens_agree(d, block, sum, energy, std::max(0, last_x / 2 - 6),
                           std::min(last_x, last_x / 2 + 6), 2, 2 + 12);
      // Windows at most eight wide, screened two rows at a time: an odd
      // and an even number of rows, a single row, and at the right edge
      // one that reads the row's last sample and one too near for that.
      struct Narrow {
        int x0, x1, y0, y1;
      };
      const int middle = last_x / 2;
      for (const Narrow n :
           {Narrow{middle - 3, middle + 3, 3, 9}, Narrow{middle - 3, middle + 4, 4, 9},
            Narrow{middle, middle + 5, 6, 6}, Narrow{last_x - 8, last_x - 2, 0, last_y},
            Narrow{last_x - 6, last_x, 1, last_y}}) {
        SCOPED_TRACE(testing::Message()
                     << "window " << n.x0 << ".." << n.x1 << " x " << n.y0 << ".." << n.y1);
        expect_screens_agree(d, block, sum, energy, std::max(0, n.x0), n.x1, n.y0, n.y1);
      }
      // The lattice of step 2 (or 3) over the whole picture, from an odd
      // column and row, as the search takes the large blocks' windows.
      expect_screens_agree(d, block, sum, energy, 1, last_x, 1, last_y, 2);
      expect_screens_agree(d, block, sum, energy, 0, last_x, 2, last_y, 3);
      const PortableKernelsOnly portable;
      expect_screens_agree(d, block, sum, energy, 1, last_x, 1, last_y);
    }
  }
}

}  // namespace
}  // namespace qln::test
