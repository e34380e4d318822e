// Decoding iterations and border smoothing: one loop nest per orientation code.
#include "decoder/decode_iterations.h"

#include <cstdint>

#include "kernels/orientation.h"

namespace qln {
namespace {

// The domain is walked the same way under every code, domain rows outside
// and domain columns inside, two pixels each way per sample; the code only
// picks the range pixel each sample goes to.
template <int Code>
void apply_one(const TransformRecord& record, const GrayPlane& current, GrayPlane& next) {
  constexpr Orientation kPlace = orientation_of(Code);
  const int n = record.row_end - record.row;
  for (int p = 0; p < n; ++p) {
    const int domain_y = record.domain_row + 2 * p;
    for (int q = 0; q < n; ++q) {
      const int domain_x = record.domain_column + 2 * q;
      const std::uint8_t* left = current.line(domain_x) + domain_y;
      const std::uint8_t* right = current.line(domain_x + 1) + domain_y;
      // The integer part of the four-pixel mean.
      const int sample = (left[0] + left[1] + right[0] + right[1]) >> 2;
      const PixelPosition pixel = range_position(kPlace, p, q, n - 1);
      next.at(record.column + pixel.column, record.row + pixel.row) =
          map_sample(sample, record.scale, record.offset);
    }
  }
}

void apply_record(const TransformRecord& record, const GrayPlane& current, GrayPlane& next) {
  switch (record.orientation) {
    case 0: apply_one<0>(record, current, next); break;
    case 1: apply_one<1>(record, current, next); break;
    case 2: apply_one<2>(record, current, next); break;
    case 3: apply_one<3>(record, current, next); break;
    case 4: apply_one<4>(record, current, next); break;
    case 5: apply_one<5>(record, current, next); break;
    case 6: apply_one<6>(record, current, next); break;
    default: apply_one<7>(record, current, next); break;
  }
}

// Moves the pair (a on this range's side, b on its neighbour's) towards a
// weighted mean; both are read before either is written.
inline void smooth_pair(std::uint8_t& own, std::uint8_t& neighbour, int weight) {
  const int a = own;
  const int b = neighbour;
  own = static_cast<std::uint8_t>((weight * a + b) / (weight + 1));
  neighbour = static_cast<std::uint8_t>((weight * b + a) / (weight + 1));
}

}  // namespace

int apply_transforms(const std::vector<TransformRecord>& records, const GrayPlane& current,
                     GrayPlane& next) {
  for (const TransformRecord& record : records) apply_record(record, current, next);
  return static_cast<int>(records.size());
}

void smooth_borders(const std::vector<TransformRecord>& records, int max_depth,
                    GrayPlane& plane) {
  for (const TransformRecord& record : records) {
    if (record.row == 0 || record.column == 0) continue;
    const int weight = record.depth == max_depth ? 5 : 2;
    std::uint8_t* own_column = plane.line(record.column);
    std::uint8_t* left_column = plane.line(record.column - 1);
    for (int i = record.row; i < record.row_end; ++i) {
      smooth_pair(own_column[i], left_column[i], weight);
    }
    for (int j = record.column; j < record.column_end; ++j) {
      std::uint8_t* line = plane.line(j);
      smooth_pair(line[record.row], line[record.row - 1], weight);
    }
  }
}

}  // namespace qln
