// FitTables: the decoded scales, spans and offset steps of one encoding's codes.
#include "encoder/fast/fit_tables.h"

namespace qln::fast {

// span_of_ takes its size from scale_of_, so scale_of_ must stay declared before it in the class.
FitTables::FitTables(const EncoderSettings& settings)
    : scale_bits_(settings.scale_bits),
      offset_bits_(settings.offset_bits),
      only_positive_(settings.only_positive != 0),
      limit_(settings.scale_limit),
      twice_limit_(2.0 * settings.scale_limit),
      per_twice_limit_(1.0 / (2.0 * settings.scale_limit)),
      twice_limit_halves_(is_power_of_two(2.0 * settings.scale_limit)),
      scale_steps_(static_cast<double>(1 << settings.scale_bits)),
      offset_steps_(static_cast<double>((1 << settings.offset_bits) - 1)),
      scale_of_(static_cast<std::size_t>(1) << settings.scale_bits),
      span_of_(scale_of_.size()),
      offset_unit_of_(static_cast<std::size_t>(1) << settings.offset_bits) {
  // The expressions of quantised_fit, code by code.
  for (std::size_t code = 0; code < scale_of_.size(); ++code) {
    // With 5 bits and a limit of 1, code 0 gives -1, code 16 gives 0 and code 31 gives 0.9375.
    // Reordering the arithmetic could change the rounding and break equality with quantised_fit.
    const double sq = static_cast<double>(code) / scale_steps_ * (2.0 * limit_) - limit_;
    scale_of_[code] = sq;
    span_of_[code] = (std::fabs(sq) + 1.0) * 255.0;
  }
  for (std::size_t code = 0; code < offset_unit_of_.size(); ++code) {
    // The divisor is the highest code, so with 7 bits code 127 gives exactly 1, the whole span.
    offset_unit_of_[code] = static_cast<double>(code) / offset_steps_;
  }
}

}  // namespace qln::fast
