// Picture metrics: MSE, PSNR, SSIM and the largest difference between two 8-bit grey pictures.
#pragma once

#include "stream/progress.h"
#include "view/pixel_rows.h"

namespace qln {

// The side of the SSIM window; smaller pictures have no SSIM.
constexpr int kSsimWindow = 11;

struct PictureMetrics {
  double mse = 0.0;       // mean of the squared differences of grey levels
  double psnr = 0.0;      // 10 log10(255^2 / mse) in dB; +infinity when mse is 0
  bool has_ssim = false;  // false when a side is smaller than kSsimWindow
  double ssim = 0.0;      // mean structural similarity, 1 for identical pictures
  int max_difference = 0; // largest |a - b| over the pixels
};

enum class MetricsResult {
  kDone,
  kSizesDiffer,  // the pictures are not the same size
  kEmpty,        // a picture has no pixels or no rows
  kNoMemory,     // the SSIM's working rows could not be allocated
};

// PSNR against the peak grey level 255 for a mean squared error; +infinity for 0.
double psnr_from_mse(double mse);

// Compares `a` with `b`, which it only reads. SSIM is the single-scale structural similarity:
// 11 x 11 Gaussian weights of sigma 1.5, K1 0.01, K2 0.03, a dynamic range of
// 255, population (not sample) variances and covariance, averaged over every
// window position that lies wholly inside the picture. `progress`, if set,
// is told the fraction of rows done. On anything but kDone *metrics is
// unchanged.
MetricsResult compare_pictures(const PixelRows& a, const PixelRows& b, PictureMetrics* metrics,
                               const ProgressHook& progress = {});

}  // namespace qln
