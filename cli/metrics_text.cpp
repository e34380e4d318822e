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

}  // namespace

PictureMetrics metrics_of(const quilloran::Comparison& comparison) {
  PictureMetrics metrics;
  metrics.mse = comparison.mse;
  metrics.psnr = comparison.psnr;
  metrics.has_ssim = comparison.has_ssim;
  metrics.ssim = comparison.ssim;
  metrics.max_difference = comparison.max_difference;
  return metrics;
}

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

}  // namespace qln::cli
