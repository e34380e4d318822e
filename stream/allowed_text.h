// allowed_text: the words for the values a setting may take, the same in every text.
#pragma once

#include <string>

#include "stream/status.h"

namespace qln {

// "4 to 6", "1, 2, 4 or 8", "a number from 0 up"; empty for kUnknown and
// kAlone. The library's reasons use it, and so do the two refusals the codec
// still words itself for the program's own encode and decode (encode_stream,
// decompress_buffer), so that they read as qln's.
std::string allowed_text(const AllowedValues& allowed);

}  // namespace qln
