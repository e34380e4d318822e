// allowed_text: the words for the values a setting may take, the same in every text.
#pragma once

#include <string>

#include "stream/status.h"

namespace qln {

// "4 to 6", "1, 2, 4 or 8", "a number from 0 up"; empty for kUnknown and
// kAlone. Every reason that names a setting's values uses it, so that they
// read alike.
std::string allowed_text(const AllowedValues& allowed);

}  // namespace qln
