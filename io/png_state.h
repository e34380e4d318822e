// PNG picture internals shared by reading, writing and grey reading: the libpng
// structures behind a PngImage and the library's message handlers.
#pragma once

#include <png.h>

#include <cstddef>
#include <string>
#include <vector>

#include "io/png_image.h"

namespace qln {

// Where the library's messages go: the last error for the reason a failed
// read gives, and the first few warnings, none of them printed.
struct PngMessages {
  char error_text[128] = {};
  std::vector<std::string> warnings;
};

// The libpng structures that own the picture's header and ancillary chunks,
// and the rows, one byte or more per pixel, in storage of our own.
struct PngImage::State {
  png_structp png = nullptr;  // a read structure; it owns `info`
  png_infop info = nullptr;
  PngMessages messages;
  int packed_depth = 0;  // 1, 2 or 4 when rows were expanded from that depth
  std::vector<std::vector<png_byte>> storage;  // the rows, in blocks of many
  std::vector<png_bytep> rows;

  ~State() {
    if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
  }
};

// Stores `text` in *error when the caller asked for a reason.
void set_error(std::string* error, const char* text);

// The library's error handler: keeps its text (when there is room for it)
// for the reason the caller gives, and returns to the recovery point.
void keep_error_text(png_structp png, png_const_charp message);

// The library's warning handler: keeps the first few, prints nothing.
void keep_warning_text(png_structp png, png_const_charp message);

// Grey levels of a sub-byte depth scaled to 0..255 (1 bit: x255, 2: x85, 4: x17).
inline int grey_scale_factor(int depth) { return 255 / ((1 << depth) - 1); }

using RowBlocks = std::vector<std::vector<png_byte>>;

// Row y of rows of `stride` bytes kept in blocks of about a megabyte, the
// blocks allocated (zeroed) in order as rows are first asked for; null when
// there is no memory. Rows must be asked for from 0 on, in order, first.
png_byte* block_row(RowBlocks* blocks, png_uint_32 y, png_uint_32 height, std::size_t stride);

}  // namespace qln
