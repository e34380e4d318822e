// PictureCopy: a copy of the held picture that work on another thread owns, whatever the window
// does meanwhile.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "io/png_image.h"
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

// The decoded picture as an 8-bit grey picture the window can hold; null
// when there is no memory for it.
inline std::unique_ptr<PngImage> held_picture_of(const quilloran::GreyPicture& picture) {
  std::unique_ptr<PngImage> image = PngImage::create_grey(picture.width, picture.height);
  if (!image) return nullptr;
  const PixelRows rows = image->pixels();
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(rows.rows[y], picture.pixels.data() + static_cast<std::size_t>(y) * picture.width,
                static_cast<std::size_t>(picture.width));
  }
  return image;
}

}  // namespace qln
