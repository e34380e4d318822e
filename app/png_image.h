// PngImage: one PNG picture held through libpng, loaded and saved whole.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "stream/pixel_rows.h"

namespace qln {

class OutputFile;

class PngImage {
 public:
  ~PngImage();
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;

  // Reads a whole PNG file without colour transformation; pictures of 1, 2 or
  // 4 bits per pixel are expanded to one byte per pixel. Returns null on any
  // failure (missing, not a PNG, damaged, truncated), with a reason in *error:
  // the system's for a file that cannot be opened.
  static std::unique_ptr<PngImage> load(const char* path, std::string* error = nullptr);
  // The same from a stream already open for reading (standard input).
  static std::unique_ptr<PngImage> read_from(std::FILE* file, std::string* error = nullptr);

  // A new 8-bit grey picture, every pixel 0. Null when it cannot be allocated.
  static std::unique_ptr<PngImage> create_gray(int width, int height);

  // Writes the picture in the format it was read with, through an
  // OutputFile: a failed save leaves any existing file as it was. Returns
  // false on failure, with the reason in *error.
  bool save(const char* path, std::string* error = nullptr) const;
  // The same into an output the caller has opened; commits it on success
  // and discards it on failure.
  bool write_to(OutputFile& output, std::string* error = nullptr) const;

  struct State;
  // Takes over a fully read picture; use load() or create_gray().
  explicit PngImage(std::unique_ptr<State> state);

  int width() const;
  int height() const;
  int bit_depth() const;
  int color_type() const;
  int interlace_type() const;

  // Byte x of row y is the grey level the codec uses for pixel (x, y).
  PixelRows pixels() const;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace qln
