// Input planes: copying the picture, 2x2 averaging at the four parities, and
// the block sums the classifier reads.
#include "encoder/input_planes.h"

#include <new>

#include "encoder/encoder_messages.h"
#include "stream/warnings.h"

namespace qln {

bool load_input_planes(const PixelRows& image, InputPlanes& planes) {
  const int width = image.width;
  const int height = image.height;
  try {
    planes.width = width;
    planes.height = height;
    planes.source_plane = GrayPlane(width, height);
    for (HalfImage& half : planes.half_images) {
      half.lines = width / 2;
      half.length = height / 2;
      half.values.assign(static_cast<std::size_t>(half.lines) * half.length, 0.0);
    }
  } catch (const std::bad_alloc&) {
    planes = InputPlanes{};
    show_warning(kNoMatrixMemory);
    return false;
  }
  for (int x = 0; x < width; ++x) {
    std::uint8_t* line = planes.source_plane.line(x);
    for (int y = 0; y < height; ++y) line[y] = image.rows[y][x];
  }
  return true;
}

void fill_half_images(InputPlanes& planes) {
  const GrayPlane& source = planes.source_plane;
  for (int k = 0; k < 4; ++k) {
    HalfImage& half = planes.half_images[static_cast<std::size_t>(k)];
    const int row_start = k / 2;
    const int column_start = k % 2;
    for (int m = 0; m < half.lines; ++m) {
      const int column = 2 * m + column_start;
      double* out = half.values.data() + static_cast<std::size_t>(m) * half.length;
      if (column + 1 >= planes.width) {
        for (int n = 0; n < half.length; ++n) out[n] = 0.0;
        continue;
      }
      const std::uint8_t* left = source.line(column);
      const std::uint8_t* right = source.line(column + 1);
      for (int n = 0; n < half.length; ++n) {
        const int row = 2 * n + row_start;
        if (row + 1 >= planes.height) {
          out[n] = 0.0;
          continue;
        }
        const int group = left[row] + left[row + 1] + right[row] + right[row + 1];
        out[n] = static_cast<double>(group) * 0.25;
      }
    }
  }
}

BlockSums half_block_sums(const InputPlanes& planes, int row, int column, int rows, int columns) {
  const HalfImage& half = planes.half_images[static_cast<std::size_t>(2 * (row % 2) + column % 2)];
  BlockSums sums;
  const int first_y = row / 2;
  const int end_y = first_y + rows / 2;
  const int first_x = column / 2;
  const int end_x = first_x + columns / 2;
  for (int y = first_y; y < end_y; ++y) {
    for (int x = first_x; x < end_x; ++x) {
      const double v = half.at(x, y);
      sums.sum += v;
      sums.sum_squares += v * v;
    }
  }
  return sums;
}

BlockSums plane_block_sums(const InputPlanes& planes, int row, int column, int rows, int columns) {
  const GrayPlane& source = planes.source_plane;
  BlockSums sums;
  for (int y = row; y < row + rows; ++y) {
    for (int x = column; x < column + columns; ++x) {
      const double v = static_cast<double>(source.at(x, y));
      sums.sum += v;
      sums.sum_squares += v * v;
    }
  }
  return sums;
}

}  // namespace qln
