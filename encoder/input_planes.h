// Input planes of one encoding: the picture as a column-major byte plane and
// its four 2x2-averaged half-resolution images, as integer group sums and,
// for the reference search, as doubles.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kernels/worker_team.h"
#include "stream/gray_plane.h"
#include "view/pixel_rows.h"

namespace qln {

// A plane of doubles held column by column: `lines` lines of `length` values,
// line m starting at value m * length.
struct HalfImage {
  int lines = 0;
  int length = 0;
  std::vector<double> values;

  const double* line(int m) const { return values.data() + static_cast<std::size_t>(m) * length; }
  double at(int m, int n) const { return line(m)[n]; }
};

// The same values as 4 x the mean, the integer sum of a 2x2 group (0..1020):
// every half-image value is exactly group / 4.
struct GroupPlane {
  int lines = 0;
  int length = 0;
  std::vector<std::int16_t> values;

  const std::int16_t* line(int m) const {
    return values.data() + static_cast<std::size_t>(m) * length;
  }
};

// group_planes[k] and half_images[k], k = 2 * (row parity) + (column parity)
// of the first pixel of every 2x2 group: value [m][n] is the sum (the mean)
// of the pixels in rows 2n + k/2, 2n + k/2 + 1 and columns 2m + k%2,
// 2m + k%2 + 1. The group planes are what the pool and the fast search read;
// the half images only the reference search, which fills them itself.
struct InputPlanes {
  int width = 0;
  int height = 0;
  GrayPlane source_plane;
  std::array<GroupPlane, 4> group_planes;
  std::array<HalfImage, 4> half_images;
};

// Sum and sum of squares of a block's samples.
struct BlockSums {
  double sum = 0.0;
  double sum_squares = 0.0;
};

// Allocates the source plane and the four group planes and copies the
// picture into the source plane; the group planes are left for
// fill_group_planes; the copy is shared among `team`'s threads when there is
// one. Shows the allocation warning and returns false when memory runs out.
bool load_input_planes(const PixelRows& image, InputPlanes& planes, WorkerTeam* team = nullptr);

// Sets every group-plane value whose 2x2 group lies wholly inside the
// picture; the few others (last line or last value at an even side) are 0.
// The lines are shared among `team`'s threads when there is one.
void fill_group_planes(InputPlanes& planes, WorkerTeam* team = nullptr);

// Fills the group planes and makes the half images of doubles from them.
// May throw std::bad_alloc.
void fill_half_images(InputPlanes& planes);

// The block of rows x columns pixels at (row, column), read at half
// resolution: rows/2 x columns/2 samples (group / 4) of the plane of its parity.
BlockSums half_block_sums(const InputPlanes& planes, int row, int column, int rows, int columns);

// The same block read pixel by pixel from the source plane.
BlockSums plane_block_sums(const InputPlanes& planes, int row, int column, int rows, int columns);

}  // namespace qln
