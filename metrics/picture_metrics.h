// Picture metrics: MSE, PSNR, SSIM and the largest difference between two 8-bit grey pictures.
#pragma once

#include "stream/progress.h"
#include "stream/status.h"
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

// PSNR against the peak grey level 255 for a mean squared error; +infinity for 0.
double psnr_from_mse(double mse);

// Compares `a` with `b`, which it only reads. SSIM is the single-scale structural similarity:
// 11 x 11 Gaussian weights of sigma 1.5, K1 0.01, K2 0.03, a dynamic range of
// 255, population (not sample) variances and covariance, averaged over every
// window position that lies wholly inside the picture. `progress`, if set,
// is told the fraction of rows done. The status is kOk, kNoPixels (a picture
// has no pixels or no rows), kSizesDiffer or kNoMemory (the SSIM's working
// rows could not be allocated); on anything but kOk *metrics is unchanged.
Status compare_pictures(const PixelRows& a, const PixelRows& b, PictureMetrics* metrics,
                        const ProgressHook& progress = {});

}  // namespace qln
