// The quality mode's line of what it chose, as the library gives it and qln prints it.
#pragma once

#include <string>

#include "encoder/quality/quality_search.h"

namespace qln {

// One line naming the settings a format-1 quality encoding chose, its size
// and its PSNR: "Settings chosen: min depth 4, ...; 6675 bytes, PSNR 28.31 dB."
std::string quality_settings_text(const QualityResult& result);

}  // namespace qln
