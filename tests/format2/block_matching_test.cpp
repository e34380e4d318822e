// The format-2 search: the screened search, by the SSE2 kernels and by the
// portable ones, keeps exactly the maps the exhaustive one keeps, every
// kept map fits the block as it claims, and the quicker efforts keep to
// their fewer orientations and coarser steps.
#include "encoder/format2/block_matching.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/simd.h"
#include "stream/stream2_codes.h"

namespace qln::test {
namespace {

// Soft gradients, a few edges and noise: maps of every ring and orientation
// win somewhere.
std::vector<std::uint8_t> textured(int width, int height, unsigned seed) {
  // The fixed seed makes runs repeatable, but the standard does not fix the sequence
  // normal_distribution draws, so the pixels may differ between standard libraries. The tests
  // therefore compare results computed from the same pixels and hold no stored values.
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 6.0);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Before noise the value lies between 40 and 210: 100 plus or minus 60, plus 0, 25 or 50.
      // The last term changes at multiples of 9 across and 7 down, which makes the edges.
      double v = 100.0 + 60.0 * std::sin(x * 0.21) * std::cos(y * 0.13) + ((x / 9 + y / 7) % 3) * 25.0;
      v += noise(random);
      // The clamp has to come before the cast, since a noisy value such as 256 would otherwise
      // wrap to 0.
      pixels[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
    }
  }
  return pixels;
}

// The same maps, block by block; returns how many there are.
int expect_same_maps(const MatchTable2& a_table, const MatchTable2& b_table) {
  EXPECT_EQ(a_table.shapes.size(), b_table.shapes.size());
  int maps = 0;
  for (std::size_t s = 0; s < a_table.shapes.size() && s < b_table.shapes.size(); ++s) {
    EXPECT_EQ(a_table.matches[s].size(), b_table.matches[s].size());
    for (std::size_t i = 0; i < a_table.matches[s].size() && i < b_table.matches[s].size(); ++i) {
      const BlockMatch2& a = a_table.matches[s][i];
      const BlockMatch2& b = b_table.matches[s][i];
      EXPECT_EQ(a.count, b.count) << "shape " << s << " block " << i;
      if (a.count != b.count) return maps;
      for (int k = 0; k < a.count; ++k) {
        EXPECT_EQ(a.maps[k].domain_x, b.maps[k].domain_x);
        EXPECT_EQ(a.maps[k].domain_y, b.maps[k].domain_y);
        EXPECT_EQ(a.maps[k].orientation, b.maps[k].orientation);
        EXPECT_EQ(a.maps[k].scale, b.maps[k].scale);
        // A kept map leaves less than the block's own energy (a flat block).
        EXPECT_LT(map_error2(a.energy, a.maps[k], a.maps[k].scale, 3), a.energy);
        ++maps;
      }
    }
  }
  return maps;
}

// Screened by the SSE2 kernels and by the portable ones, and exhaustive;
// at effort 5 the large blocks' windows are lattices of step 2 through
// home, cut short at the picture's edges.
TEST(Format2Matching, ScreenedSearchKeepsTheExhaustiveSearchsMaps) {
  struct Case {
    int width, height, top_log2, effort;
  };
  for (const Case c : {Case{64, 48, 4, 3}, Case{45, 37, 5, 5}, Case{130, 98, 5, 5},
                       Case{96, 64, 5, 6}, Case{80, 72, 5, 9}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " effort " << c.effort);
    const std::vector<std::uint8_t> pixels = textured(c.width, c.height, c.width * 7 + c.height);
    const Padded2 padded = pad_picture2(pixels.data(), c.width, c.height, c.width, c.top_log2);
    const SearchEffort2 effort = search_effort2(c.effort);
    const MatchTable2 screened = match_blocks2(padded, 1, c.top_log2, 3, effort, 2);
    const MatchTable2 exhaustive =
        match_blocks2(padded, 1, c.top_log2, 3, effort, 1, MatchMethod2::kExhaustive);
    EXPECT_GT(expect_same_maps(screened, exhaustive), 0);
    const PortableKernelsOnly portable;
    EXPECT_GT(expect_same_maps(match_blocks2(padded, 1, c.top_log2, 3, effort, 2), exhaustive), 0);
  }
}

// A kept map's error, from its covariance and variance, is the squared
// error of the block against its oriented domain scaled about the means.
TEST(Format2Matching, AKeptMapsErrorIsTheBlocksSquaredErrorAgainstItsDomain) {
  const int width = 40, height = 40, top_log2 = 4, scale_bits = 3;
  const std::vector<std::uint8_t> pixels = textured(width, height, 5);
  const Padded2 p = pad_picture2(pixels.data(), width, height, width, top_log2);
  const MatchTable2 table = match_blocks2(p, 1, top_log2, scale_bits, search_effort2(5), 1);
  // The half image has half the padded width, not half of the picture's 40, so its lines are this
  // far apart.
  const int half_width = p.padded_width / 2;
  int checked = 0;
  for (std::size_t s = 0; s < table.shapes.size(); ++s) {
    const int w = 1 << table.shapes[s].w_log2, h = 1 << table.shapes[s].h_log2, n = w * h;
    // Blocks are numbered row by row across the padded width. With 3 columns of 16-pixel blocks,
    // block 4 is at column 4 % 3 = 1 and row 4 / 3 = 1, so its corner is (16, 16).
    const int columns = p.padded_width / w;
    for (std::size_t i = 0; i < table.matches[s].size(); ++i) {
      const BlockMatch2& m = table.matches[s][i];
      const int x0 = static_cast<int>(i % columns) * w, y0 = static_cast<int>(i / columns) * h;
      for (int k = 0; k < m.count; ++k) {
        const MapCandidate2& map = m.maps[k];
        int dw, dh;
        domain_size(table.shapes[s].w_log2, table.shapes[s].h_log2, map.orientation, &dw, &dh);
        double domain_mean = 0.0;
        for (int j = 0; j < dh; ++j) {
          for (int q = 0; q < dw; ++q) domain_mean += p.half[(map.domain_y + j) * half_width + map.domain_x + q];
        }
        // Orientations with bit 4 swap the domain's width and height, but it still has w * h
        // samples, so n is the right divisor for every orientation.
        domain_mean /= n;
        // The stored scale is a whole number of steps of 1 / 8 here: 6 stands for 0.75.
        const double scale = static_cast<double>(map.scale) / (1 << scale_bits);
        const double mean = m.sum / n;
        double error = 0.0;
        for (int j = 0; j < h; ++j) {
          for (int q = 0; q < w; ++q) {
            // The decoder's walk of the domain for block pixel (q, j).
            const int qq = (map.orientation & 1) ? w - 1 - q : q;
            const int jj = (map.orientation & 2) ? h - 1 - j : j;
            const int column = (map.orientation & 4) ? jj : qq, line = (map.orientation & 4) ? qq : jj;
            const double d = p.half[(map.domain_y + line) * half_width + map.domain_x + column];
            const double r = p.pixels[(y0 + j) * p.padded_width + x0 + q];
            // Squared and summed, this expands to the block's energy minus 2 * scale * covariance
            // plus scale * scale * variance, which is why a closed form can be held against the
            // pixel loop.
            const double e = r - (mean + scale * (d - domain_mean));
            error += e * e;
          }
        }
        // The tolerance is relative, with a floor of 1e-3 so that an error near 0 does not demand
        // an exact match.
        EXPECT_NEAR(map_error2(m.energy, map, map.scale, scale_bits), error, 1e-3 * (1.0 + error));
        ++checked;
      }
    }
  }
  // Blocks without a kept map add nothing, so this makes sure the comparison ran on a fair number
  // of maps.
  EXPECT_GT(checked, 100);
}

// Below effort 7, the smallest blocks' maps keep their domains straight,
// the small blocks' take one of the first four orientations and the large
// blocks' domains lie on the lattice of step 2 through home; with those
// switches off the same picture has maps that break each rule, as it has
// at effort 7, whose search is the full one.
TEST(Format2Matching, TheQuickerEffortsTryFewerTurnsAndCoarserStepsWhereTheySaySo) {
  const int width = 96, height = 80, top_log2 = 5;
  const std::vector<std::uint8_t> pixels = textured(width, height, 11);
  const Padded2 p = pad_picture2(pixels.data(), width, height, width, top_log2);
  const int half_w = p.padded_width / 2, half_h = p.padded_height / 2;
  // How many kept maps break each rule: turned smallest, turned past 3
  // small, large off the lattice.
  struct Broken {
    int turned_smallest = 0, turned_small = 0, off_lattice = 0;
  };
  const auto broken = [&](const MatchTable2& table) {
    Broken b;
    for (std::size_t s = 0; s < table.shapes.size(); ++s) {
      const BlockShape2 shape = table.shapes[s];
      const int w = 1 << shape.w_log2, h = 1 << shape.h_log2;
      const int columns = p.padded_width / w;
      for (std::size_t i = 0; i < table.matches[s].size(); ++i) {
        const BlockMatch2& m = table.matches[s][i];
        const int x = static_cast<int>(i % columns) * w, y = static_cast<int>(i / columns) * h;
        for (int k = 0; k < m.count; ++k) {
          const MapCandidate2& map = m.maps[k];
          int dw, dh;
          domain_size(shape.w_log2, shape.h_log2, map.orientation, &dw, &dh);
          if (w * h <= kSmallBlockPixels2 && map.orientation != 0) ++b.turned_smallest;
          if (w * h > kSmallBlockPixels2 && w * h <= kSmallerBlockPixels2 && map.orientation >= 4) {
            ++b.turned_small;
          }
          if (w * h >= kLargeBlockPixels2 &&
              ((map.domain_x - domain_home(x, w, dw, half_w)) % 2 != 0 ||
               (map.domain_y - domain_home(y, h, dh, half_h)) % 2 != 0)) {
            ++b.off_lattice;
          }
        }
      }
    }
    return b;
  };
  for (const int effort : {3, 5}) {
    SCOPED_TRACE(testing::Message() << "effort " << effort);
    const Broken quick = broken(match_blocks2(p, 1, top_log2, 3, search_effort2(effort), 2));
    EXPECT_EQ(quick.turned_smallest, 0);
    EXPECT_EQ(quick.turned_small, 0);
    EXPECT_EQ(quick.off_lattice, 0);
    const Broken full =
        broken(match_blocks2(p, 1, top_log2, 3, search_effort2(effort, true, false, false), 2));
    EXPECT_GT(full.turned_smallest, 0);
    EXPECT_GT(full.turned_small, 0);
    EXPECT_GT(full.off_lattice, 0);
  }
  const Broken seven = broken(match_blocks2(p, 1, top_log2, 3, search_effort2(7), 2));
  EXPECT_GT(seven.turned_smallest, 0);
  EXPECT_GT(seven.turned_small, 0);
  EXPECT_GT(seven.off_lattice, 0);
}

}  // namespace
}  // namespace qln::test
