// Picture metrics: one pass over the rows gives the squared and largest
// differences, and the SSIM's Gaussian sums through a ring of filtered rows.
#include "metrics/picture_metrics.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

namespace qln {
namespace {

constexpr int kRadius = kSsimWindow / 2;
constexpr double kSigma = 1.5;
constexpr double kPeak = 255.0;
constexpr double kC1 = (0.01 * kPeak) * (0.01 * kPeak);
constexpr double kC2 = (0.03 * kPeak) * (0.03 * kPeak);
// Rows between two progress reports.
constexpr int kRowsPerReport = 64;

// The five local sums the SSIM needs: of a, b, a^2, b^2 and a b.
constexpr int kSums = 5;

using Weights = std::array<double, kSsimWindow>;

// exp(-k^2 / (2 sigma^2)) for k = -5..5, scaled to add up to 1.
Weights gaussian_weights() {
  Weights w{};
  double total = 0.0;
  for (int k = -kRadius; k <= kRadius; ++k) {
    w[static_cast<std::size_t>(k + kRadius)] = std::exp(-0.5 * k * k / (kSigma * kSigma));
    total += w[static_cast<std::size_t>(k + kRadius)];
  }
  for (double& weight : w) weight /= total;
  return w;
}

bool usable(const PixelRows& view) {
  return view.rows != nullptr && view.width > 0 && view.height > 0;
}

const std::uint8_t* row_of(const PixelRows& view, int y) {
  return view.rows[static_cast<std::size_t>(y)];
}

// The SSIM's running state: for the last kSsimWindow picture rows, the five
// sums filtered along the row, one value per window column position.
class SsimRows {
 public:
  explicit SsimRows(int width)
      : positions_(width - 2 * kRadius),
        filtered_(static_cast<std::size_t>(kSsimWindow) * kSums *
                  static_cast<std::size_t>(positions_)),
        weights_(gaussian_weights()) {}

  // Filters picture row y of both pictures along the row into the ring.
  void add_row(int y, const std::uint8_t* a, const std::uint8_t* b) {
    double* out[kSums];
    for (int s = 0; s < kSums; ++s) out[s] = slot(y % kSsimWindow, s);
    for (int j = 0; j < positions_; ++j) {
      double sums[kSums] = {};
      for (int k = 0; k < kSsimWindow; ++k) {
        const double w = weights_[static_cast<std::size_t>(k)];
        const double x = a[j + k];
        const double z = b[j + k];
        sums[0] += w * x;
        sums[1] += w * z;
        sums[2] += w * (x * x);
        sums[3] += w * (z * z);
        sums[4] += w * (x * z);
      }
      for (int s = 0; s < kSums; ++s) out[s][j] = sums[s];
    }
  }

  // The SSIM of every window whose last row is picture row y, added up.
  double windows_ending_at(int y) const {
    const int first = y - (kSsimWindow - 1);
    double total = 0.0;
    for (int j = 0; j < positions_; ++j) {
      double m[kSums] = {};
      for (int k = 0; k < kSsimWindow; ++k) {
        const double w = weights_[static_cast<std::size_t>(k)];
        const int ring = (first + k) % kSsimWindow;
        for (int s = 0; s < kSums; ++s) m[s] += w * slot(ring, s)[j];
      }
      const double mean_a = m[0];
      const double mean_b = m[1];
      const double var_a = m[2] - mean_a * mean_a;
      const double var_b = m[3] - mean_b * mean_b;
      const double cov = m[4] - mean_a * mean_b;
      const double numerator = (2.0 * mean_a * mean_b + kC1) * (2.0 * cov + kC2);
      const double denominator = (mean_a * mean_a + mean_b * mean_b + kC1) * (var_a + var_b + kC2);
      total += numerator / denominator;
    }
    return total;
  }

  int positions() const { return positions_; }

 private:
  double* slot(int ring, int sum) {
    return filtered_.data() + (static_cast<std::size_t>(ring) * kSums + sum) * positions_;
  }
  const double* slot(int ring, int sum) const {
    return filtered_.data() + (static_cast<std::size_t>(ring) * kSums + sum) * positions_;
  }

  int positions_;
  std::vector<double> filtered_;
  Weights weights_;
};

struct Differences {
  std::uint64_t squared = 0;
  int largest = 0;
};

void add_differences(const std::uint8_t* a, const std::uint8_t* b, int width, Differences& d) {
  std::uint64_t squared = 0;
  for (int x = 0; x < width; ++x) {
    const int difference = std::abs(static_cast<int>(a[x]) - static_cast<int>(b[x]));
    squared += static_cast<std::uint64_t>(difference * difference);
    if (difference > d.largest) d.largest = difference;
  }
  d.squared += squared;
}

}  // namespace

double psnr_from_mse(double mse) {
  if (mse <= 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(kPeak * kPeak / mse);
}

Status compare_pictures(const PixelRows& a, const PixelRows& b, PictureMetrics* metrics,
                        const ProgressHook& progress) {
  if (!usable(a) || !usable(b)) return status_of(StatusCode::kNoPixels);
  if (a.width != b.width || a.height != b.height) return status_of(StatusCode::kSizesDiffer);
  const bool has_ssim = a.width >= kSsimWindow && a.height >= kSsimWindow;

  std::vector<SsimRows> ring;  // holds one SsimRows when there is an SSIM
  try {
    if (has_ssim) ring.emplace_back(a.width);
  } catch (const std::bad_alloc&) {
    return status_of(StatusCode::kNoMemory);
  }

  Differences differences;
  double ssim_total = 0.0;
  for (int y = 0; y < a.height; ++y) {
    add_differences(row_of(a, y), row_of(b, y), a.width, differences);
    if (has_ssim) {
      ring.front().add_row(y, row_of(a, y), row_of(b, y));
      if (y >= kSsimWindow - 1) ssim_total += ring.front().windows_ending_at(y);
    }
    if (progress && ((y + 1) % kRowsPerReport == 0 || y + 1 == a.height)) {
      progress(static_cast<double>(y + 1) / a.height);
    }
  }

  PictureMetrics result;
  const double pixels = static_cast<double>(a.width) * static_cast<double>(a.height);
  result.mse = static_cast<double>(differences.squared) / pixels;
  result.psnr = psnr_from_mse(result.mse);
  result.max_difference = differences.largest;
  result.has_ssim = has_ssim;
  if (has_ssim) {
    const double windows =
        static_cast<double>(ring.front().positions()) * (a.height - 2 * kRadius);
    result.ssim = ssim_total / windows;
  }
  *metrics = result;
  return Status{};
}

}  // namespace qln
