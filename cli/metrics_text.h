// The quality figures as qln writes them: compare's lines and JSON, and the encode report's parts.
#pragma once

#include <string>

#include "quilloran/quilloran.h"

namespace qln::cli {

// "34.5615" with four decimals, or "inf" for identical pictures.
std::string psnr_text(double psnr);
// "0.912345" with six decimals, or "n/a" for pictures smaller than the SSIM's window.
std::string ssim_text(const quilloran::Comparison& metrics);

// compare's four lines: PSNR, MSE, SSIM and the largest difference.
std::string metrics_lines(const quilloran::Comparison& metrics);
// The same as one JSON object on one line; a figure that is no number
// (infinite PSNR, no SSIM) is null.
std::string metrics_json(const quilloran::Comparison& metrics);

}  // namespace qln::cli
