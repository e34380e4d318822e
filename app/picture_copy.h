// PictureCopy: a copy of the held picture that work on another thread owns, whatever the window
// does meanwhile.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "quilloran/quilloran.h"
#include "view/pixel_rows.h"

namespace qln {

struct PictureCopy {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t*> rows;

  explicit PictureCopy(const PixelRows& source)
      : width(source.width),
        height(source.height),
        pixels(static_cast<std::size_t>(source.width) * source.height),
        rows(static_cast<std::size_t>(source.height)) {
    for (int y = 0; y < height; ++y) {
      rows[y] = pixels.data() + static_cast<std::size_t>(y) * width;
      std::memcpy(rows[y], source.rows[y], static_cast<std::size_t>(width));
    }
  }
  PictureCopy(const PictureCopy&) = delete;
  PictureCopy& operator=(const PictureCopy&) = delete;

  PixelRows view() const { return PixelRows{width, height, rows.data()}; }
  quilloran::GreyView grey() const {
    return quilloran::GreyView{pixels.data(), width, height, width};
  }
  quilloran::GreyTarget target() {
    return quilloran::GreyTarget{pixels.data(), width, height, width};
  }
  // Writes the copy back into rows of the same size.
  void copy_into(const PixelRows& destination) const {
    for (int y = 0; y < height && y < destination.height; ++y) {
      std::memcpy(destination.rows[y], rows[y], static_cast<std::size_t>(width));
    }
  }
};

}  // namespace qln
