// The quality mode's line of what it chose, worded from the result's header and figures.
#include "library/chosen_text.h"

#include <cstdio>

namespace qln {

std::string quality_settings_text(const QualityResult& result) {
  const StreamHeader& h = result.header;
  char text[240];
  std::snprintf(text, sizeof text,
                "Settings chosen: min depth %d, max depth %d, domain step %d, step type %d, "
                "domain type %d, %s codes, lambda %.4g; %lld bytes, PSNR %.2f dB.",
                h.min_depth, h.max_depth, h.domain_step, h.step_type, h.domain_type,
                result.fitted_codes ? "fitted" : "rounded", result.lambda,
                static_cast<long long>(result.bytes.size()), result.psnr);
  return text;
}

}  // namespace qln
