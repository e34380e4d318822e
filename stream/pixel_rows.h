// PixelRows: the host's picture as the codec sees it, byte x of row y being
// the grey level of pixel (x, y).
#pragma once

#include <cstdint>

namespace qln {

struct PixelRows {
  int width = 0;
  int height = 0;
  std::uint8_t* const* rows = nullptr;  // height pointers, each at least width bytes
};

}  // namespace qln
