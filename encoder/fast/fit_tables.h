// FitTables: the quantised fit of range_comparison.h with its constant parts
// worked out once per encoding, double for double the same results.
#pragma once

#include <cmath>
#include <vector>

#include "encoder/encoder_settings.h"
#include "encoder/range_comparison.h"

namespace qln::fast {

// quantised_fit for one encoding's settings. What each scale and offset code
// decodes to comes from tables made with quantised_fit's own expressions,
// and a division by a power of two (the pixel count of a square range, twice
// the scale limit) is a multiplication by its reciprocal: both round the same
// real number, so every double is the one quantised_fit computes.
class FitTables {
 public:
  // May throw std::bad_alloc.
  explicit FitTables(const EncoderSettings& settings);

  Comparison fit(int n, double range_sum, double range_squares, double domain_sum,
                 double domain_squares, double product) const {
    const double count = static_cast<double>(n);
    const bool count_halves = n > 0 && (n & (n - 1)) == 0;
    const double per_pixel = 1.0 / count;

    const double den = count * domain_squares - domain_sum * domain_sum;
    double s = 0.0;
    if (den != 0.0) s = (count * product - domain_sum * range_sum) / den;
    if (only_positive_ && s < 0.0) s = 0.0;

    Comparison result;
    const double lifted = s + limit_;
    const double unit = twice_limit_halves_ ? lifted * per_twice_limit_ : lifted / twice_limit_;
    result.scale_code = clamp_code(unit * scale_steps_ + 0.5, scale_bits_);
    const double sq = scale_of_[static_cast<std::size_t>(result.scale_code)];
    const double span = span_of_[static_cast<std::size_t>(result.scale_code)];

    const double mean = range_sum - sq * domain_sum;
    double o = count_halves ? mean * per_pixel : mean / count;
    if (sq > 0.0) o = o + 255.0 * sq;
    result.offset_code = clamp_code(offset_steps_ * (o / span) + 0.5, offset_bits_);
    double oq = offset_unit_of_[static_cast<std::size_t>(result.offset_code)] * span;
    if (sq > 0.0) oq = oq - 255.0 * sq;

    result.numerator = range_squares +
                       sq * (sq * domain_squares - 2.0 * product + 2.0 * oq * domain_sum) +
                       oq * (oq * count - 2.0 * range_sum);
    result.error =
        std::sqrt(count_halves ? result.numerator * per_pixel : result.numerator / count);
    return result;
  }

 private:
  static bool is_power_of_two(double x) {
    int exponent = 0;
    return x > 0.0 && std::frexp(x, &exponent) == 0.5;
  }

  static int clamp_code(double value, int bits) {
    const int limit = 1 << bits;
    if (!(value >= 0.0)) return 0;
    if (value >= static_cast<double>(limit)) return limit - 1;
    return static_cast<int>(value);
  }

  int scale_bits_;
  int offset_bits_;
  bool only_positive_;
  double limit_;
  double twice_limit_;
  double per_twice_limit_;
  bool twice_limit_halves_;
  double scale_steps_;
  double offset_steps_;
  std::vector<double> scale_of_;        // the scale each code decodes to
  std::vector<double> span_of_;         // the offset span under that scale
  std::vector<double> offset_unit_of_;  // offset code / offset steps
};

}  // namespace qln::fast
