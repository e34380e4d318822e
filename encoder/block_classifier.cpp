// Block classifier: quadrant sums and spreads, two bubble sorts, and the
// canonical position they imply.
#include "encoder/block_classifier.h"

#include <cstdint>

namespace qln {
namespace {

// Sorts the quadrant numbers by key, largest first, equal keys keeping the
// lower number first: the order of three bubble-sort passes over adjacent
// pairs that exchange neighbours only when the left key is strictly smaller.
// Each quadrant's place is the count of keys above it and of equal keys
// before it, found without branches.
void sort_quadrants_descending(const double key[4], int order[4]) {
  for (int q = 0; q < 4; ++q) {
    int place = 0;
    for (int j = 0; j < 4; ++j) {
      place += static_cast<int>(key[j] > key[q]) + static_cast<int>(j < q && key[j] == key[q]);
    }
    order[place] = q;
  }
}

// The subclass of four canonical positions (values 0-3): bubble-sorted into
// ascending order, the weight of the exchanges made, 6, 2 or 1 when the
// smaller value is 0, 1 or 2.
constexpr int subclass_by_bubble_sort(int p0, int p1, int p2, int p3) {
  int position[4] = {p0, p1, p2, p3};
  const int weight[3] = {6, 2, 1};
  int subclass = 0;
  for (int pass = 3; pass >= 1; --pass) {
    for (int j = 0; j < pass; ++j) {
      if (position[j] > position[j + 1]) {
        const int smaller = position[j + 1];
        position[j + 1] = position[j];
        position[j] = smaller;
        subclass += weight[smaller];
      }
    }
  }
  return subclass;
}

// The same for every four positions, indexed by p0 + 4 p1 + 16 p2 + 64 p3.
struct SubclassTable {
  std::uint8_t subclass[256];
};

constexpr SubclassTable subclass_table() {
  SubclassTable table{};
  for (int i = 0; i < 256; ++i) {
    table.subclass[i] = static_cast<std::uint8_t>(
        subclass_by_bubble_sort(i & 3, (i >> 2) & 3, (i >> 4) & 3, (i >> 6) & 3));
  }
  return table;
}

inline constexpr SubclassTable kSubclasses = subclass_table();

int subclass_of_positions(const int position[4]) {
  return kSubclasses.subclass[position[0] + 4 * position[1] + 16 * position[2] + 64 * position[3]];
}

}  // namespace

BlockClass classify_block(const InputPlanes& planes, int row, int column, int height, int width,
                          SampleLevel level, double* sum, double* sum_squares) {
  const bool half = level == SampleLevel::kHalfImages;
  const auto block_sums = [&](int r, int c, int rows, int columns) {
    return half ? half_block_sums(planes, r, c, rows, columns)
                : plane_block_sums(planes, r, c, rows, columns);
  };

  // Quadrants clockwise from the top left.
  const int hh = height / 2;
  const int hw = width / 2;
  const int quadrant_row[4] = {row, row, row + hh, row + hh};
  const int quadrant_column[4] = {column, column + hw, column + hw, column};
  BlockSums quadrants[4];
  for (int q = 0; q < 4; ++q) {
    quadrants[q] = block_sums(quadrant_row[q], quadrant_column[q], hh, hw);
  }

  // Totals: when every quadrant holds samples they are the quadrants' sums
  // (exact either way); otherwise the whole block is read.
  const bool quadrants_filled = half ? hh / 2 > 0 && hw / 2 > 0 : hh > 0 && hw > 0;
  if (quadrants_filled) {
    *sum = quadrants[0].sum + quadrants[1].sum + quadrants[2].sum + quadrants[3].sum;
    *sum_squares = quadrants[0].sum_squares + quadrants[1].sum_squares +
                   quadrants[2].sum_squares + quadrants[3].sum_squares;
  } else {
    const BlockSums s = block_sums(row, column, height, width);
    *sum = s.sum;
    *sum_squares = s.sum_squares;
  }
  return classify_quadrants(quadrants, height, width, level);
}

BlockClass classify_quadrants(const BlockSums quadrants[4], int height, int width,
                              SampleLevel level) {
  double quadrant_sum[4];
  for (int q = 0; q < 4; ++q) quadrant_sum[q] = quadrants[q].sum;

  // Spread: sum of squared deviations from the quadrant's mean.
  const double factor = level == SampleLevel::kHalfImages ? 16.0 : 4.0;
  const double area = static_cast<double>(height * width);
  double spread[4];
  for (int q = 0; q < 4; ++q) {
    spread[q] = quadrants[q].sum_squares - quadrant_sum[q] * quadrant_sum[q] * factor / area;
  }

  int brightness[4] = {0, 1, 2, 3};
  sort_quadrants_descending(quadrant_sum, brightness);
  BlockClass result;
  const int brightest = brightness[0];
  result.orientation = brightest;
  int relative[4];
  for (int k = 0; k < 4; ++k) relative[k] = (brightness[k] - brightest + 4) % 4;
  for (int k = 1; k < 4; ++k) {
    if (relative[k] == 2) result.class_id = k - 1;
  }
  if (relative[3] == 1 || (result.class_id == 2 && relative[2] == 1)) result.orientation += 4;

  int by_spread[4] = {0, 1, 2, 3};
  sort_quadrants_descending(spread, by_spread);
  int position[4];
  for (int k = 0; k < 4; ++k) {
    position[k] = (by_spread[k] - result.orientation % 4 + 4) % 4;
    if (result.orientation >= 4 && position[k] % 2 == 1) position[k] = (position[k] + 2) % 4;
  }
  result.subclass_id = subclass_of_positions(position);
  return result;
}

}  // namespace qln
