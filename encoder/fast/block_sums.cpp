// BlockSumTable: the prefix sums of the fast search's squares.
#include "encoder/fast/block_sums.h"

#include <algorithm>

namespace qln::fast {

BlockSumTable::BlockSumTable(int max_side) {
  const int side = std::min(max_side, kTableSide);
  const std::size_t cells = static_cast<std::size_t>(side + 1) * static_cast<std::size_t>(side + 1);
  sums_.resize(cells);
  squares_.resize(cells);
  line_sums_.resize(static_cast<std::size_t>(side));
  line_squares_.resize(static_cast<std::size_t>(side));
}

bool BlockSumTable::load(const GrayPlane& source, int row, int column, int side, int cell_side) {
  covers_ = side <= kTableSide && static_cast<std::size_t>(side + 1) * (side + 1) <= sums_.size();
  if (!covers_) return false;
  row_ = row;
  column_ = column;
  shift_ = 0;
  while ((1 << shift_) < cell_side) ++shift_;
  const int cells = side >> shift_;
  stride_ = static_cast<std::size_t>(cells) + 1;
  // Entry [x][y] (x * stride + y) holds the block of cell columns < x, cell
  // rows < y. One row of a cell column, at most 256 pixels, sums below 2^16
  // and its squares below 2^24.
  std::fill(sums_.begin(), sums_.begin() + static_cast<std::ptrdiff_t>(stride_), 0);
  std::fill(squares_.begin(), squares_.begin() + static_cast<std::ptrdiff_t>(stride_), 0);
  for (int x = 0; x < cells; ++x) {
    // The pixels of the cell column's lines added row by row, then every
    // run of cell_side rows added into its cell.
    std::fill(line_sums_.begin(), line_sums_.begin() + side, 0u);
    std::fill(line_squares_.begin(), line_squares_.begin() + side, 0u);
    for (int c = 0; c < cell_side; ++c) {
      const std::uint8_t* line = source.line(column + x * cell_side + c) + row;
      for (int y = 0; y < side; ++y) {
        const std::uint32_t v = line[y];
        line_sums_[static_cast<std::size_t>(y)] += v;
        line_squares_[static_cast<std::size_t>(y)] += v * v;
      }
    }
    const std::size_t previous = static_cast<std::size_t>(x) * stride_;
    const std::size_t current = previous + stride_;
    sums_[current] = 0;
    squares_[current] = 0;
    std::uint64_t column_sum = 0;
    std::uint64_t column_squares = 0;
    for (int y = 0; y < cells; ++y) {
      const std::size_t first = static_cast<std::size_t>(y) * static_cast<std::size_t>(cell_side);
      for (std::size_t k = first; k < first + static_cast<std::size_t>(cell_side); ++k) {
        column_sum += line_sums_[k];
        column_squares += line_squares_[k];
      }
      sums_[current + y + 1] = sums_[previous + y + 1] + column_sum;
      squares_[current + y + 1] = squares_[previous + y + 1] + column_squares;
    }
  }
  return true;
}

}  // namespace qln::fast
