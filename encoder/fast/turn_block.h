// The fast search's orientations: the combined code of every pair of
// orientations as a table, and a block turned into the position of a code.
// A domain is stored once, turned by its own orientation, and a range turned
// by its own: in those positions they pair as the combined code pairs them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder/search_tables.h"
#include "kernels/orientation.h"

namespace qln::fast {

// combine_orientation for every (h, l), so that the walk never calls out.
struct OrientationTable {
  std::uint8_t t[8][8];
};

constexpr OrientationTable combined_orientations() {
  OrientationTable table{};
  for (int h = 0; h < 8; ++h) {
    for (int l = 0; l < 8; ++l) {
      table.t[h][l] = static_cast<std::uint8_t>(combine_orientation(h, l));
    }
  }
  return table;
}

inline constexpr OrientationTable kCombined = combined_orientations();

// Copies `count` samples, or the same samples last to first.
template <typename Sample>
inline void copy_line(const Sample* line, int count, bool backward, std::int16_t* out) {
  if (!backward) {
    for (int x = 0; x < count; ++x) out[x] = line[x];
    return;
  }
  const Sample* last = line + count - 1;
  for (int x = 0; x < count; ++x) out[x] = last[-x];
}

// out[Y * side + X] = B(f_h(Y, X)) for a block B whose element (row p,
// column q) is columns[q * column_stride + p]. Row Y of the result is one row
// or one column of the block, read forwards or backwards. When `rows` is
// given it holds the block transposed (element (p, q) at rows[p * side + q]),
// so that rows are read as contiguously as columns.
template <typename Sample>
void turn_block(int h, int side, const Sample* columns, std::ptrdiff_t column_stride,
                const std::int16_t* rows, std::int16_t* out) {
  // Transposed, row Y of the result is block column Y (m - Y when the
  // columns are reversed) read along its rows, backwards when the rows are
  // reversed; otherwise block row Y (m - Y when the rows are reversed) read
  // along its columns, backwards when the columns are.
  const Orientation o = orientation_of(h);
  const bool from_column = o.transposed;
  const bool mirrored = o.transposed ? o.columns_reversed : o.rows_reversed;
  const bool backward = o.transposed ? o.rows_reversed : o.columns_reversed;
  const int m = side - 1;
  for (int y = 0; y < side; ++y) {
    const int line = mirrored ? m - y : y;
    std::int16_t* row = out + static_cast<std::ptrdiff_t>(y) * side;
    if (from_column) {
      copy_line(columns + line * column_stride, side, backward, row);
    } else if (rows != nullptr) {
      copy_line(rows + static_cast<std::ptrdiff_t>(line) * side, side, backward, row);
    } else {
      const Sample* first = columns + line;
      for (int x = 0; x < side; ++x) {
        row[x] = first[(backward ? m - x : x) * column_stride];
      }
    }
  }
}

}  // namespace qln::fast
