// BlockSumTable: the fast search's prefix sums over the square it searches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoder/input_planes.h"
#include "stream/gray_plane.h"

namespace qln::fast {

// Prefix sums of the pixels and their squares over one square, cell by cell
// (squares of cell_side pixels, the smallest block the search asks about),
// so that the quadrant sums of every range inside it cost four reads.
// Squares wider than kTableSide are read pixel by pixel instead.
class BlockSumTable {
 public:
  static constexpr int kTableSide = 256;

  explicit BlockSumTable(int max_side);

  // Sums over the square at (row, column), cut into cells of cell_side (a
  // power of two dividing side); false when it is too wide.
  bool load(const GrayPlane& source, int row, int column, int side, int cell_side);

  bool covers() const { return covers_; }

  // The block of rows x columns pixels at (row, column), inside the square,
  // on cell boundaries.
  BlockSums sums(int row, int column, int rows, int columns) const {
    const std::size_t top = static_cast<std::size_t>(row - row_) >> shift_;
    const std::size_t bottom = top + (static_cast<std::size_t>(rows) >> shift_);
    const std::size_t left = (static_cast<std::size_t>(column - column_) >> shift_) * stride_;
    const std::size_t right = left + (static_cast<std::size_t>(columns) >> shift_) * stride_;
    BlockSums out;
    out.sum = static_cast<double>(sums_[right + bottom] - sums_[left + bottom] -
                                  sums_[right + top] + sums_[left + top]);
    out.sum_squares = static_cast<double>(squares_[right + bottom] - squares_[left + bottom] -
                                          squares_[right + top] + squares_[left + top]);
    return out;
  }

 private:
  std::vector<std::uint64_t> sums_;
  std::vector<std::uint64_t> squares_;
  // The sums, row by row, of the pixels of the lines of one cell column.
  std::vector<std::uint32_t> line_sums_;
  std::vector<std::uint32_t> line_squares_;
  int row_ = 0;
  int column_ = 0;
  int shift_ = 0;  // log2 of the cell side
  std::size_t stride_ = 0;
  bool covers_ = false;
};

}  // namespace qln::fast
