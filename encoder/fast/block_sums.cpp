// BlockSumTable: the prefix sums of the fast search's squares.
#include "encoder/fast/block_sums.h"

#include <algorithm>

namespace qln::fast {

// Allocates once for the widest square that load may take. The extra row and column hold the zero
// borders: a max_side of 1024 is capped to 256 and gives 257 * 257 cells per table.
BlockSumTable::BlockSumTable(int max_side) {
  const int side = std::min(max_side, kTableSide);
  const std::size_t cells = static_cast<std::size_t>(side + 1) * static_cast<std::size_t>(side + 1);
  sums_.resize(cells);
  squares_.resize(cells);
}

bool BlockSumTable::load(const GrayPlane& source, int row, int column, int side) {
  // A refused square leaves the old sums in place, so callers must check covers() before calling
  // sums().
  covers_ = side <= kTableSide && static_cast<std::size_t>(side + 1) * (side + 1) <= sums_.size();
  if (!covers_) return false;
  row_ = row;
  column_ = column;
  stride_ = side + 1;
  // Entry [x][y] (x * stride + y) holds the block of columns < x, rows < y.
  std::fill(sums_.begin(), sums_.begin() + stride_, 0);
  std::fill(squares_.begin(), squares_.begin() + stride_, 0);
  for (int x = 0; x < side; ++x) {
    const std::uint8_t* line = source.line(column + x) + row;
    const std::size_t previous = static_cast<std::size_t>(x) * stride_;
    const std::size_t current = previous + stride_;
    sums_[current] = 0;
    squares_[current] = 0;
    // Running total down this column; adding the previous column's entry gives the whole
    // rectangle. For columns {1, 2} and {3, 4} the last entry is 3 + 7 = 10.
    std::uint64_t column_sum = 0;
    std::uint64_t column_squares = 0;
    for (int y = 0; y < side; ++y) {
      const std::uint64_t v = line[y];
      column_sum += v;
      column_squares += v * v;
      sums_[current + y + 1] = sums_[previous + y + 1] + column_sum;
      squares_[current + y + 1] = squares_[previous + y + 1] + column_squares;
    }
  }
  return true;
}

}  // namespace qln::fast
