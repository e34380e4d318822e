// The fast search's lower bound: which candidates cannot beat the best so
// far, proved from integer sums before their fit is computed.
#pragma once

#include <cmath>
#include <cstdint>

#include "encoder/fast/exact_limits.h"

namespace qln::fast {

// The bound. For a range of n pixels with integer sums R1, R2 and a domain
// with group sums G1, G2 and P4 = sum(R * G) = 4 P (see fast_search.cpp), let
//   A = n R2 - R1^2,  B = n G2 - G1^2,  C = n P4 - R1 G1     (all exact).
// The smallest sum of squared errors of any real map s D + o is
//   L = (A B - C^2) / (n B)   (B > 0),   L = A / n   (B = 0),
// and the quantised map's sum of squares X is at least L. The reference
// computes X as a double X' and the error as sqrt(X' / n); division and
// square root are monotonic, so X' >= X'_best proves error >= best error.
// X' is within 3e-9 n of X (its terms are below 1.1e6 n, a dozen roundings)
// and the doubles below lose less than 1e-12 of A B; the margins 1e-6 n per
// pixel and 1e-9 A cover both with room to spare. A candidate is skipped when
//   A B - C^2 >= T B,   T = n (X'_best + 1e-6 n) + 1e-9 A + 1e-9,
// which for B = 0 reads A >= T.
class Bound {
 public:
  Bound(std::int64_t n, double range_sum, double range_squares)
      : n_(n), range_sum_(static_cast<std::int64_t>(range_sum)) {
    const std::int64_t a = n * static_cast<std::int64_t>(range_squares) - range_sum_ * range_sum_;
    a_ = static_cast<double>(a);
    a_exact_ = a;
    usable_ = n <= kBoundedPixels;
    integer_ = n <= kIntegerBoundPixels;
  }

  // After a new best: NaN (a numerator rounded below 0) is replaced by every
  // later candidate, so then nothing may be skipped.
  void set_best(double best_error, double best_numerator) {
    active_ = false;
    if (!usable_ || std::isnan(best_error)) return;
    const double t = static_cast<double>(n_) * (best_numerator + 1e-6 * static_cast<double>(n_)) +
                     1e-9 * a_ + 1e-9;
    if (!(t <= a_)) return;  // nothing can be skipped (or t is NaN)
    threshold_ = t;
    // Exact form: skip when C^2 <= B (A - ceil(T)), with A - ceil(T) >= 0.
    slack_ = a_exact_ - static_cast<std::int64_t>(std::ceil(t));
    active_ = slack_ >= 0;
  }

  // Whether any candidate can be skipped now, and the exact form's A - ceil(T).
  bool integer_active() const { return active_ && integer_; }
  std::int64_t slack() const { return slack_; }

  // The exact form, given C itself.
  bool cannot_beat_best_cross(std::int64_t cross, std::int64_t spread) const {
    return active_ && cross * cross <= spread * slack_;
  }

  bool cannot_beat_best(std::int64_t group_sum, std::int64_t spread, std::int64_t product4) const {
    if (!active_) return false;
    const std::int64_t cross = n_ * product4 - range_sum_ * group_sum;
    if (integer_) return cross * cross <= spread * slack_;
    const double b = static_cast<double>(spread);
    if (spread == 0) return a_ >= threshold_;
    const double c = static_cast<double>(cross);
    return a_ * b - c * c >= threshold_ * b;
  }

 private:
  std::int64_t n_;
  std::int64_t range_sum_;
  std::int64_t a_exact_ = 0;
  double a_ = 0.0;
  double threshold_ = 0.0;
  std::int64_t slack_ = 0;
  bool usable_ = false;
  bool integer_ = false;
  bool active_ = false;
};

}  // namespace qln::fast
