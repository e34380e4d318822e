// The readers behind read_grey_picture: each hands over its picture's size once
// its header is read and then its rows, one at a time, to a GreyRows.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "io/grey_image.h"
#include "io/png_image.h"

namespace qln {

// Where a reader's rows go: grey levels, each row made grey as it comes, in
// memory that grows with the rows read, so that a short file claiming a large
// picture never costs the whole picture; the grey picture once all are in.
class GreyRows {
 public:
  GreyRows(const PngLimits& limits, GreyReading reading) : limits_(limits), reading_(reading) {}

  // Judges the size the header gives. False with the reason and kTooLarge
  // (or kDamaged for an empty picture) when it cannot be read.
  bool start(std::uint64_t width, std::uint64_t height, std::string* reason, PngFault* fault);

  // Row y (rows come in order), `channels` samples a pixel (1 grey, 2 grey and
  // alpha, 3 or more red, green, blue and the rest) of `sample_bytes` bytes,
  // high byte first. False when there is no memory for it.
  bool put(int y, const std::uint8_t* samples, int channels, int sample_bytes);

  // Hands the rows over as the picture; false when some are missing or there is no memory.
  bool finish(GreyImage* grey);

 private:
  const PngLimits& limits_;
  GreyReading reading_;
  std::size_t width_ = 0;
  std::size_t height_ = 0;
  std::vector<std::uint8_t> levels_;
};

// The reason for a row put() could not take.
constexpr const char* kNoMemoryForRows = "no memory for the picture";

// Each returns false with a one-line reason and the kind of failure. The
// stream is at the file's first byte.
bool read_jpeg(std::FILE* file, GreyRows& rows, std::string* reason, PngFault* fault);
bool read_tiff(std::FILE* file, GreyRows& rows, std::string* reason, PngFault* fault);
bool read_pnm(std::FILE* file, GreyRows& rows, std::string* reason, PngFault* fault);
bool read_webp(std::FILE* file, GreyRows& rows, std::string* reason, PngFault* fault);

// The whole of what is left in the stream appended to `bytes`, beyond the
// bytes already there; false with the system's reason on a read error.
bool read_rest(std::FILE* file, std::vector<std::uint8_t>* bytes, std::string* reason);

// "the file is not a <FORMAT> picture or is damaged (<detail>)", as PNG's reason reads.
std::string damaged(const char* format, const std::string& detail);

}  // namespace qln
