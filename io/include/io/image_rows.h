// ImageRows: a loaded picture's rows, byte x of row y being the grey level of pixel (x, y).
#pragma once

#include <cstdint>

namespace qln {

// A view of rows owned elsewhere (a PngImage or a GreyImage); the codec's
// own view of a picture has the same three fields.
struct ImageRows {
  int width = 0;
  int height = 0;
  std::uint8_t* const* rows = nullptr;  // height pointers, each at least width bytes
};

}  // namespace qln
