// PixelRows: the one view of a grey picture's rows, byte x of row y being the grey level of (x, y).
#pragma once

#include <cstdint>

namespace qln {

// Rows owned elsewhere (the library's caller, a PngImage, a GreyImage): the
// core reads and writes pictures through it, and io/'s pictures lend theirs
// as one. It includes nothing of either, so both may use it.
struct PixelRows {
  int width = 0;
  int height = 0;
  std::uint8_t* const* rows = nullptr;  // height pointers, each at least width bytes
};

}  // namespace qln
