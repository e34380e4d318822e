// The quality figures as text: fixed decimals for people, round-tripping digits for JSON.
#include "cli/metrics_text.h"

#include <cmath>
#include <cstdio>

namespace qln::cli {
namespace {

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Enough digits to give the double back.
std::string json_number(double value) {
  return std::isfinite(value) ? format("%.17g", value) : std::string("null");
}

std::string size_text(int width, int height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace

std::string psnr_text(double psnr) {
  return std::isinf(psnr) ? std::string("inf") : format("%.4f", psnr);
}

std::string ssim_text(const PictureMetrics& metrics) {
  return metrics.has_ssim ? format("%.6f", metrics.ssim) : std::string("n/a");
}

std::string metrics_lines(const PictureMetrics& metrics) {
  return "PSNR " + psnr_text(metrics.psnr) + " dB\n" + "MSE " + format("%.4f", metrics.mse) +
         "\n" + "SSIM " + ssim_text(metrics) + "\n" + "max difference " +
         std::to_string(metrics.max_difference) + "\n";
}

std::string metrics_json(const PictureMetrics& metrics) {
  return "{\"psnr\": " + json_number(metrics.psnr) + ", \"mse\": " + json_number(metrics.mse) +
         ", \"ssim\": " + (metrics.has_ssim ? json_number(metrics.ssim) : "null") +
         ", \"max_difference\": " + std::to_string(metrics.max_difference) + "}\n";
}

std::string metrics_refusal(MetricsResult result, int a_width, int a_height, int b_width,
                            int b_height) {
  switch (result) {
    case MetricsResult::kSizesDiffer:
      return "the pictures are " + size_text(a_width, a_height) + " and " +
             size_text(b_width, b_height) + " pixels";
    case MetricsResult::kNoMemory:
      return "no memory for the comparison";
    case MetricsResult::kEmpty:
    case MetricsResult::kDone:
      break;
  }
  return "a picture has no pixels";
}

}  // namespace qln::cli
