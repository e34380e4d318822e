// The format-2 residual's inverse transform and its addition to a picture.
#include "decoder/residual2.h"

#include <algorithm>
#include <vector>

namespace qln {
namespace {

std::uint8_t clamp_grey(int v) { return static_cast<std::uint8_t>(std::max(0, std::min(255, v))); }

// Floor of a / b for b > 0.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

void residual_block2(const std::int16_t* levels, int step, int* out) {
  // Every row of coefficients through the transform across, then every
  // column down. 64 bits: a level of 8191 at step 256 weighs 5.5e7 and the
  // two passes multiply it by up to 64 * 144.
  std::int64_t across[kResidualSide][kResidualSide];
  for (int u = 0; u < kResidualSide; ++u) {
    for (int j = 0; j < kResidualSide; ++j) {
      std::int64_t sum = 0;
      for (int v = 0; v < kResidualSide; ++v) {
        sum += static_cast<std::int64_t>(levels[u * kResidualSide + v]) * step *
               residual_level_weight(u, v) * kResidualBasis[v][j];
      }
      across[u][j] = sum;
    }
  }
  for (int i = 0; i < kResidualSide; ++i) {
    for (int j = 0; j < kResidualSide; ++j) {
      std::int64_t sum = 0;
      for (int u = 0; u < kResidualSide; ++u) sum += kResidualBasis[u][i] * across[u][j];
      const std::int64_t v = (sum + 4096) >> 13;
      out[i * kResidualSide + j] =
          static_cast<int>(std::max<std::int64_t>(-512, std::min<std::int64_t>(512, v)));
    }
  }
}

void residual_block2_sparse(const std::int16_t* levels, int step, int* out) {
  // The sums of the reference, term for term, without the terms of zero
  // levels: rows of levels that are all zero add nothing to either pass.
  std::int64_t across[kResidualSide][kResidualSide];
  int live[kResidualSide];
  int live_rows = 0;
  for (int u = 0; u < kResidualSide; ++u) {
    std::int64_t* row = across[u];
    bool any = false;
    for (int v = 0; v < kResidualSide; ++v) {
      const int level = levels[u * kResidualSide + v];
      if (level == 0) continue;
      const std::int64_t weighed =
          static_cast<std::int64_t>(level) * step * residual_level_weight(u, v);
      if (!any) {
        for (int j = 0; j < kResidualSide; ++j) row[j] = weighed * kResidualBasis[v][j];
        any = true;
      } else {
        for (int j = 0; j < kResidualSide; ++j) row[j] += weighed * kResidualBasis[v][j];
      }
    }
    if (any) live[live_rows++] = u;
  }
  for (int i = 0; i < kResidualSide; ++i) {
    std::int64_t sums[kResidualSide] = {};
    for (int n = 0; n < live_rows; ++n) {
      const int u = live[n];
      const std::int64_t basis = kResidualBasis[u][i];
      for (int j = 0; j < kResidualSide; ++j) sums[j] += basis * across[u][j];
    }
    for (int j = 0; j < kResidualSide; ++j) {
      const std::int64_t v = (sums[j] + 4096) >> 13;
      out[i * kResidualSide + j] =
          static_cast<int>(std::max<std::int64_t>(-512, std::min<std::int64_t>(512, v)));
    }
  }
}

void add_residual2(const Residual2& residual, const Stream2Header& header, PaddedPicture2* p) {
  if (residual.blocks.empty()) return;
  const ResidualGrid2 grid(header);
  const int k = p->scale, r = p->reduce;
  int block[kResidualCoefficients];
  if (r == 1) {
    for (const ResidualBlock2& b : residual.blocks) {
      residual_block2_sparse(b.levels, residual.step, block);
      const int x0 = (b.index % grid.block_columns) * kResidualSide;
      const int y0 = (b.index / grid.block_columns) * kResidualSide;
      if (k == 1) {
        const int columns = std::min(kResidualSide, header.width - x0);
        for (int i = 0; i < kResidualSide && y0 + i < header.height; ++i) {
          std::uint8_t* row = p->pixels.data() + static_cast<std::size_t>(y0 + i) * p->width + x0;
          const int* adds = block + i * kResidualSide;
          for (int j = 0; j < columns; ++j) row[j] = clamp_grey(row[j] + adds[j]);
        }
        continue;
      }
      for (int i = 0; i < kResidualSide && y0 + i < header.height; ++i) {
        for (int j = 0; j < kResidualSide && x0 + j < header.width; ++j) {
          const int add = block[i * kResidualSide + j];
          for (int yy = (y0 + i) * k; yy < (y0 + i + 1) * k; ++yy) {
            std::uint8_t* row = p->pixels.data() + static_cast<std::size_t>(yy) * p->width;
            for (int xx = (x0 + j) * k; xx < (x0 + j + 1) * k; ++xx)
              row[xx] = clamp_grey(row[xx] + add);
          }
        }
      }
    }
    return;
  }
  // On a coarser grid: the corrections of the whole picture first, then
  // their means.
  std::vector<int> full(static_cast<std::size_t>(header.width) * header.height, 0);
  for (const ResidualBlock2& b : residual.blocks) {
    residual_block2_sparse(b.levels, residual.step, block);
    const int x0 = (b.index % grid.block_columns) * kResidualSide;
    const int y0 = (b.index / grid.block_columns) * kResidualSide;
    for (int i = 0; i < kResidualSide && y0 + i < header.height; ++i) {
      for (int j = 0; j < kResidualSide && x0 + j < header.width; ++j) {
        full[static_cast<std::size_t>(y0 + i) * header.width + x0 + j] =
            block[i * kResidualSide + j];
      }
    }
  }
  for (int y = 0; y < p->picture_height; ++y) {
    std::uint8_t* row = p->pixels.data() + static_cast<std::size_t>(y) * p->width;
    for (int x = 0; x < p->picture_width; ++x) {
      int sum = 0, count = 0;
      for (int yy = y * r; yy < std::min((y + 1) * r, header.height); ++yy) {
        for (int xx = x * r; xx < std::min((x + 1) * r, header.width); ++xx) {
          sum += full[static_cast<std::size_t>(yy) * header.width + xx];
          ++count;
        }
      }
      row[x] = clamp_grey(row[x] + floor_div(2 * sum + count, 2 * count));
    }
  }
}

}  // namespace qln
