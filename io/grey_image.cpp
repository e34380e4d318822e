// Grey reading: a PNG picture's samples as the grey levels the codec uses, by
// luma or by first byte, into a picture of their own.
#include "io/grey_image.h"

#include <png.h>

#include <cstring>
#include <new>
#include <utility>

#include "io/luma.h"
#include "png_state.h"

namespace qln {
namespace {

// Turns one row as it is held (8 or 16 bits a sample, or sub-byte depths
// expanded to a byte a pixel) into grey levels.
void png_luma_row(const png_byte* in, png_byte* out, int width, int depth, int color_type,
                  const png_byte* palette_luma) {
  if (color_type == PNG_COLOR_TYPE_PALETTE) {
    for (int x = 0; x < width; ++x) out[x] = palette_luma[in[x]];
    return;
  }
  int channels = 1;
  if (color_type == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
  if (color_type == PNG_COLOR_TYPE_RGB) channels = 3;
  if (color_type == PNG_COLOR_TYPE_RGB_ALPHA) channels = 4;
  if (channels == 1 && depth != 16) {
    // A byte a pixel, already the grey level.
    std::memcpy(out, in, static_cast<std::size_t>(width));
    return;
  }
  // The high byte of a 16-bit sample comes first.
  qln::luma_row(in, out, width, depth == 16 ? 2 : 1, channels);
}

}  // namespace

bool read_grey(const PngImage& image, GreyReading reading, GreyImage* grey, std::string* error) {
  const PngImage::State& state = *image.state_;
  const int w = image.width();
  const int h = image.height();
  if (!grey->reset(w, h)) {
    set_error(error, "no memory for the picture");
    return false;
  }
  // Indices past the palette's end read as black.
  png_byte palette_luma[256] = {};
  const int type = image.color_type();
  if (type == PNG_COLOR_TYPE_PALETTE) {
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(state.png, state.info, &palette, &entries) != 0) {
      for (int i = 0; i < entries && i < 256; ++i) {
        palette_luma[i] = luma(palette[i].red, palette[i].green, palette[i].blue);
      }
    }
  }
  for (int y = 0; y < h; ++y) {
    const png_byte* in = state.rows[static_cast<std::size_t>(y)];
    if (reading == GreyReading::kFirstByte) {
      std::memcpy(grey->row(y), in, static_cast<std::size_t>(w));
    } else {
      png_luma_row(in, grey->row(y), w, image.bit_depth(), type, palette_luma);
    }
  }
  return true;
}

bool GreyImage::reset(int width, int height, std::uint8_t fill) {
  width_ = 0;
  height_ = 0;
  levels_.clear();
  rows_.clear();
  if (width < 1 || height < 1) return false;
  try {
    levels_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), fill);
    rows_.resize(static_cast<std::size_t>(height));
  } catch (const std::bad_alloc&) {
    levels_.clear();
    return false;
  }
  point_rows(width, height);
  return true;
}

void GreyImage::point_rows(int width, int height) {
  for (int y = 0; y < height; ++y) {
    rows_[static_cast<std::size_t>(y)] =
        levels_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
  }
  width_ = width;
  height_ = height;
}

bool GreyImage::adopt(int width, int height, std::vector<std::uint8_t>&& levels) {
  reset(0, 0);
  if (width < 1 || height < 1 ||
      levels.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return false;
  }
  try {
    rows_.resize(static_cast<std::size_t>(height));
  } catch (const std::bad_alloc&) {
    return false;
  }
  levels_ = std::move(levels);
  point_rows(width, height);
  return true;
}

PixelRows GreyImage::pixels() const {
  PixelRows view;
  view.width = width_;
  view.height = height_;
  view.rows = rows_.data();
  return view;
}

}  // namespace qln
