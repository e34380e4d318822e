// Range-domain comparison: least-squares grey-level map of a domain onto a
// range under one orientation, quantised to the stream's codes.
#pragma once

#include <vector>

#include "encoder/encoder_settings.h"
#include "encoder/input_planes.h"

namespace qln {

// The pixels of one range square as doubles, held twice so that every
// orientation reads both range and domain along contiguous lines: by_columns
// is column-major (x * side + y), by_rows row-major (y * side + x).
struct RangeSamples {
  int side = 0;
  double sum = 0.0;
  double sum_squares = 0.0;
  const double* by_columns = nullptr;
  const double* by_rows = nullptr;
};

// The side x side decimated samples of a domain: sample (Y, X) is
// first_line[X * line_stride + Y]. sum and sum_squares as in its entry.
struct DomainSamples {
  const double* first_line = nullptr;
  int line_stride = 0;
  double sum = 0.0;
  double sum_squares = 0.0;
};

struct Comparison {
  double error = 0.0;      // sqrt(numerator / n)
  double numerator = 0.0;  // the sum of squared errors as computed
  int scale_code = 0;
  int offset_code = 0;
};

// Storage for the range samples of the largest range of an encoding,
// allocated once so that the search itself allocates nothing.
class RangeBuffer {
 public:
  // May throw std::bad_alloc.
  explicit RangeBuffer(int max_side);
  // Copies the range at (row, column) out of the source plane.
  RangeSamples load(const InputPlanes& planes, int row, int column, int side, double sum,
                    double sum_squares);

 private:
  std::vector<double> by_columns_;
  std::vector<double> by_rows_;
};

// Inner product of the range with the domain samples it is paired with
// under orientation t: range pixel (y, x) meets D(Y, X) as the orientation
// codes define (t = 1: D(x, m - y), ... with m = side - 1).
double range_domain_product(const RangeSamples& range, const DomainSamples& domain, int t);

// Fits and quantises the map from the product and the four sums: the scale
// code, the offset code and the root-mean-square error they leave.
Comparison quantised_fit(int n, double range_sum, double range_squares, double domain_sum,
                         double domain_squares, double product, const EncoderSettings& settings);

// compare_range_domain: the two steps above for one candidate.
inline Comparison compare_range_domain(const RangeSamples& range, const DomainSamples& domain,
                                       int t, const EncoderSettings& settings) {
  return quantised_fit(range.side * range.side, range.sum, range.sum_squares, domain.sum,
                       domain.sum_squares, range_domain_product(range, domain, t), settings);
}

// Offset code nearest a block's mean as a zero scale quantises it.
int flat_offset_code(int n, double range_sum, const EncoderSettings& settings);

}  // namespace qln
