// The quality figures as text: fixed decimals for people, round-tripping digits for JSON.
#include "metrics_text.h"

#include <cmath>
#include <cstdio>

namespace qln::cli {
namespace {

// Turns a comparison's figures into text, for people or as JSON, with every fractional number
// passing through one snprintf helper. Figures without a number, an infinite PSNR or a missing
// SSIM, are replaced by a word before the helper is reached.
std::string format(const char* pattern, double value) {
  char text[64];
  // At most 63 characters and the closing zero are written, so a longer number is cut short.
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Enough digits to give the double back.
std::string json_number(double value) {
  // JSON has no token for infinity or NaN.
  return std::isfinite(value) ? format("%.17g", value) : std::string("null");
}

}  // namespace

std::string psnr_text(double psnr) {
  return std::isinf(psnr) ? std::string("inf") : format("%.4f", psnr);
}

std::string ssim_text(const quilloran::Comparison& metrics) {
  return metrics.has_ssim ? format("%.6f", metrics.ssim) : std::string("n/a");
}

std::string metrics_lines(const quilloran::Comparison& metrics) {
  return "PSNR " + psnr_text(metrics.psnr) + " dB\n" + "MSE " + format("%.4f", metrics.mse) +
         "\n" + "SSIM " + ssim_text(metrics) + "\n" + "max difference " +
         std::to_string(metrics.max_difference) + "\n";
}

std::string metrics_json(const quilloran::Comparison& metrics) {
  return "{\"psnr\": " + json_number(metrics.psnr) + ", \"mse\": " + json_number(metrics.mse) +
         ", \"ssim\": " + (metrics.has_ssim ? json_number(metrics.ssim) : "null") +
         ", \"max_difference\": " + std::to_string(metrics.max_difference) + "}\n";
}

}  // namespace qln::cli
