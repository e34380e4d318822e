// The readers behind read_gray_picture: each hands over its picture's size once
// its header is read and then its rows, one at a time, to a GrayRows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "io/grey_picture.h"
#include "io/png_image.h"

namespace qln {

// Where a reader's rows go: the grey picture, each row made grey as it comes.
class GrayRows {
 public:
  GrayRows(const PngLimits& limits, GrayReading reading, GrayPicture* gray)
      : limits_(limits), reading_(reading), gray_(gray) {}

  // Judges the size the header gives and makes the picture. False with the
  // reason and kTooLarge (or kNoMemory) when it cannot be read.
  bool start(std::uint64_t width, std::uint64_t height, std::string* reason, PngFault* fault);

  // Row y, `channels` samples a pixel (1 grey, 2 grey and alpha, 3 or more
  // red, green, blue and the rest) of `sample_bytes` bytes, high byte first.
  void put(int y, const std::uint8_t* samples, int channels, int sample_bytes);

 private:
  const PngLimits& limits_;
  GrayReading reading_;
  GrayPicture* gray_;
};

// Each returns false with a one-line reason and the kind of failure. The
// stream is at the file's first byte.
bool read_jpeg(std::FILE* file, GrayRows& rows, std::string* reason, PngFault* fault);
bool read_tiff(std::FILE* file, GrayRows& rows, std::string* reason, PngFault* fault);
bool read_pnm(std::FILE* file, GrayRows& rows, std::string* reason, PngFault* fault);
bool read_webp(std::FILE* file, GrayRows& rows, std::string* reason, PngFault* fault);

// The whole of what is left in the stream appended to `bytes`, beyond the
// bytes already there; false with the system's reason on a read error.
bool read_rest(std::FILE* file, std::vector<std::uint8_t>* bytes, std::string* reason);

// "the file is not a <FORMAT> picture or is damaged (<detail>)", as PNG's reason reads.
std::string damaged(const char* format, const std::string& detail);

}  // namespace qln
