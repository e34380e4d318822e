// Grey reading: how a picture's samples become the codec's grey levels, and a picture to hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "io/png_image.h"
#include "view/pixel_rows.h"

namespace qln {

// How a picture's samples become grey levels for qln.
enum class GreyReading {
  // Grey pictures as they are, colour ones as their Rec. 601 luma
  // (0.299 R + 0.587 G + 0.114 B, rounded), 16-bit samples by their high
  // byte, palette pictures through their colours' luma; alpha is ignored.
  kLuma,
  // Byte x of row y for pixel (x, y), as the program reads every picture.
  kFirstByte,
};

// An 8-bit grey picture of its own, row after row, with a pointer to each
// row as the codec's views want. It is an Image like PngImage, the picture it
// is read from, and not quilloran::GreyPicture, the library's packed picture
// (no row pointers) that the same front ends hold beside it.
class GreyImage {
 public:
  GreyImage() = default;
  GreyImage(const GreyImage&) = delete;
  GreyImage& operator=(const GreyImage&) = delete;
  GreyImage(GreyImage&&) = default;
  GreyImage& operator=(GreyImage&&) = default;

  // Makes it width x height, every pixel `fill`. False when there is no
  // memory for it (it is then empty).
  bool reset(int width, int height, std::uint8_t fill = 0);
  // Takes over width x height levels, row after row. False when they are
  // not that many or there is no memory for the rows (it is then empty).
  bool adopt(int width, int height, std::vector<std::uint8_t>&& levels);

  int width() const { return width_; }
  int height() const { return height_; }
  std::uint8_t* row(int y) { return rows_[static_cast<std::size_t>(y)]; }
  const std::uint8_t* row(int y) const { return rows_[static_cast<std::size_t>(y)]; }
  // The whole picture, rows `width()` bytes apart.
  const std::uint8_t* data() const { return levels_.data(); }
  PixelRows pixels() const;

 private:
  // Points the rows into levels_ and takes the size.
  void point_rows(int width, int height);

  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> levels_;
  std::vector<std::uint8_t*> rows_;
};

// The picture's grey levels, read as `reading` says, into a picture of its
// own size. False, with a reason, when there is no memory for them.
bool read_grey(const PngImage& image, GreyReading reading, GreyImage* grey,
               std::string* error = nullptr);

}  // namespace qln
