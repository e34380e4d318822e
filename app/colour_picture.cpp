// Colour PNG files: their luma as the held grey picture, and that grey written back into every channel.
#include "app/colour_picture.h"

#include <png.h>

#include <cstring>

#include "io/grey_image.h"

namespace qln {

// Palette and grey files give false, with or without alpha; only direct red, green and blue
// samples count.
bool is_colour_picture(const PngImage& file) {
  return file.color_type() == PNG_COLOR_TYPE_RGB || file.color_type() == PNG_COLOR_TYPE_RGB_ALPHA;
}

std::unique_ptr<PngImage> luma_picture(const PngImage& file, std::string* reason) {
  GreyImage grey;
  if (!read_grey(file, GreyReading::kLuma, &grey, reason)) return nullptr;
  std::unique_ptr<PngImage> picture = PngImage::create_grey(file.width(), file.height());
  if (!picture) {
    *reason = "no memory for the picture";
    return nullptr;
  }
  const PixelRows rows = picture->pixels();
  for (int y = 0; y < rows.height; ++y) {
    // Copied row by row, one byte per pixel, so the two pictures need not lay out their rows
    // alike.
    std::memcpy(rows.rows[y], grey.row(y), static_cast<std::size_t>(rows.width));
  }
  return picture;
}

void spread_grey(const PixelRows& grey, PngImage* file) {
  const PixelRows rows = file->pixels();
  const int sample_bytes = file->bit_depth() / 8;
  // Bytes from one pixel to the next: 3 for 8-bit RGB, 8 for 16-bit RGB with alpha (4 samples of 2
  // bytes).
  const int step = (file->color_type() == PNG_COLOR_TYPE_RGB_ALPHA ? 4 : 3) * sample_bytes;
  for (int y = 0; y < rows.height && y < grey.height; ++y) {
    for (int x = 0; x < rows.width && x < grey.width; ++x) {
      std::uint8_t* pixel = rows.rows[y] + static_cast<std::size_t>(x) * step;
      // Filling both bytes of a 16-bit sample with the grey gives grey x 257: 128 becomes 0x8080,
      // or 32896. The fill ends before the alpha sample.
      std::memset(pixel, grey.rows[y][x], static_cast<std::size_t>(3 * sample_bytes));
    }
  }
}

}  // namespace qln
