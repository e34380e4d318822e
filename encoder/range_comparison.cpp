// Range-domain comparison: the inner product under each orientation and the
// quantised least-squares fit.
#include "encoder/range_comparison.h"

#include <cmath>

#include "kernels/orientation.h"

namespace qln {
namespace {

// Sum of a[i] * b[i] (b read forwards) or a[i] * b[side - 1 - i] (backwards).
// Every term is a multiple of 0.25 and the sums stay far below 2^50 quarters,
// so the result is exact in any summation order; four accumulators let the
// additions overlap.
double dot_forward(const double* a, const double* b, int side) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int i = 0;
  for (; i + 4 <= side; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < side; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

double dot_backward(const double* a, const double* b, int side) {
  const double* last = b + side - 1;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int i = 0;
  for (; i + 4 <= side; i += 4) {
    s0 += a[i] * last[-i];
    s1 += a[i + 1] * last[-i - 1];
    s2 += a[i + 2] * last[-i - 2];
    s3 += a[i + 3] * last[-i - 3];
  }
  for (; i < side; ++i) s0 += a[i] * last[-i];
  return (s0 + s1) + (s2 + s3);
}

int clamp_code(double value, int bits) {
  const int limit = 1 << bits;
  if (!(value >= 0.0)) return 0;
  if (value >= static_cast<double>(limit)) return limit - 1;
  return static_cast<int>(value);
}

// Offsets are coded relative to the span the mapped values can take under
// the quantised scale sq, shifted up by 255 * sq when sq is positive.
double offset_span(double sq) { return (std::fabs(sq) + 1.0) * 255.0; }

int quantise_offset(double o, double sq, const EncoderSettings& settings) {
  const double offset_steps = static_cast<double>((1 << settings.offset_bits) - 1);
  if (sq > 0.0) o = o + 255.0 * sq;
  return clamp_code(offset_steps * (o / offset_span(sq)) + 0.5, settings.offset_bits);
}

}  // namespace

RangeBuffer::RangeBuffer(int max_side)
    : by_columns_(static_cast<std::size_t>(max_side) * max_side),
      by_rows_(static_cast<std::size_t>(max_side) * max_side) {}

RangeSamples RangeBuffer::load(const InputPlanes& planes, int row, int column, int side,
                               double sum, double sum_squares) {
  double* columns = by_columns_.data();
  double* rows = by_rows_.data();
  for (int x = 0; x < side; ++x) {
    const std::uint8_t* line = planes.source_plane.line(column + x) + row;
    for (int y = 0; y < side; ++y) {
      const double v = static_cast<double>(line[y]);
      columns[x * side + y] = v;
      rows[y * side + x] = v;
    }
  }
  RangeSamples range;
  range.side = side;
  range.sum = sum;
  range.sum_squares = sum_squares;
  range.by_columns = columns;
  range.by_rows = rows;
  return range;
}

double range_domain_product(const RangeSamples& range, const DomainSamples& domain, int t) {
  // Line a of the range (a row when the orientation transposes, a column
  // otherwise) meets domain column a, or m - a when the domain's columns are
  // reversed, read backwards when its rows are.
  const Orientation o = orientation_of(t);
  const int side = range.side;
  const int m = side - 1;
  const double* lines = o.transposed ? range.by_rows : range.by_columns;
  double product = 0.0;
  for (int a = 0; a < side; ++a) {
    const int domain_column = o.columns_reversed ? m - a : a;
    const double* d = domain.first_line + static_cast<std::ptrdiff_t>(domain_column) *
                                              domain.line_stride;
    const double* r = lines + static_cast<std::ptrdiff_t>(a) * side;
    product += o.rows_reversed ? dot_backward(r, d, side) : dot_forward(r, d, side);
  }
  return product;
}

Comparison quantised_fit(int n, double range_sum, double range_squares, double domain_sum,
                         double domain_squares, double product, const EncoderSettings& settings) {
  const double count = static_cast<double>(n);
  const double limit = settings.scale_limit;
  const double scale_steps = static_cast<double>(1 << settings.scale_bits);
  const double offset_steps = static_cast<double>((1 << settings.offset_bits) - 1);

  const double den = count * domain_squares - domain_sum * domain_sum;
  double s = 0.0;
  if (den != 0.0) s = (count * product - domain_sum * range_sum) / den;
  if (settings.only_positive != 0 && s < 0.0) s = 0.0;

  Comparison result;
  result.scale_code = clamp_code((s + limit) / (2.0 * limit) * scale_steps + 0.5,
                                 settings.scale_bits);
  const double sq = static_cast<double>(result.scale_code) / scale_steps * (2.0 * limit) - limit;

  result.offset_code = quantise_offset((range_sum - sq * domain_sum) / count, sq, settings);
  double oq = static_cast<double>(result.offset_code) / offset_steps * offset_span(sq);
  if (sq > 0.0) oq = oq - 255.0 * sq;

  result.numerator = range_squares +
                     sq * (sq * domain_squares - 2.0 * product + 2.0 * oq * domain_sum) +
                     oq * (oq * count - 2.0 * range_sum);
  result.error = std::sqrt(result.numerator / count);
  return result;
}

int flat_offset_code(int n, double range_sum, const EncoderSettings& settings) {
  return quantise_offset(range_sum / static_cast<double>(n), 0.0, settings);
}

}  // namespace qln
