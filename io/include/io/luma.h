// Luma: the one rule by which qln and the Python module make a colour pixel grey.
#pragma once

#include <cstdint>

namespace qln {

// Rec. 601 luma of 8-bit samples, 0.299 R + 0.587 G + 0.114 B, rounded
// (halves up).
inline std::uint8_t luma(int red, int green, int blue) {
  return static_cast<std::uint8_t>((299 * red + 587 * green + 114 * blue + 500) / 1000);
}

}  // namespace qln
