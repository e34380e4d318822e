// PngImage: one PNG picture held through libpng, loaded and saved whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "view/pixel_rows.h"

namespace qln {

class OutputFile;
class GreyImage;
enum class GreyReading;

// The most pixels a picture read by the program or qln may have (256
// megapixels): a larger one is refused from its header, before any pixel data
// is read.
constexpr std::uint64_t kPngMaxPixels = 256'000'000;

// What a reader accepts, judged on the PNG header before the picture's rows
// are allocated or read.
struct PngLimits {
  std::uint64_t max_pixels = kPngMaxPixels;  // width x height at most
  // The caller's own judgement of the size: why a picture of width x height
  // cannot be used, or empty when it can. Asked first, with any size a PNG
  // header can hold (each side below 2^31).
  std::function<std::string(int width, int height)> refuse_size;
};

// Why a read failed, for every picture reader of this library (PNG and the
// formats of picture_file.h). The front ends decide by it, never by the
// reason's text. It is io's own and not the core's status (stream/status.h):
// io sits beside the core and includes none of its headers, and its failures
// are the system's and the file's (a refused open, damaged bytes), which the
// codec in memory never has; the reason beside it is the system's or the
// picture library's words, passed on as they are.
enum class PngFault {
  kNone,
  kCannotOpen,  // the system refused the file: the reason is the system's
  kDamaged,     // not a PNG picture, damaged or truncated
  kTooLarge,    // over max_pixels, or refused by refuse_size: the reason gives the size
  kNoMemory,
};

class PngImage {
 public:
  ~PngImage();
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;

  // Reads a whole PNG file without colour transformation; pictures of 1, 2 or
  // 4 bits per pixel are expanded to one byte per pixel. Returns null on any
  // failure (missing, not a PNG, damaged, truncated, over the limits), with a
  // one-line reason in *error: the system's for a file that cannot be opened.
  // The library prints nothing; its warnings are kept (warnings()).
  static std::unique_ptr<PngImage> load(const char* path, std::string* error = nullptr);
  static std::unique_ptr<PngImage> load(const char* path, const PngLimits& limits,
                                        std::string* error, PngFault* fault = nullptr);
  // The same from a stream already open for reading (standard input).
  static std::unique_ptr<PngImage> read_from(std::FILE* file, std::string* error = nullptr);
  static std::unique_ptr<PngImage> read_from(std::FILE* file, const PngLimits& limits,
                                             std::string* error, PngFault* fault = nullptr);
  // The same from the bytes of a whole PNG file held in memory.
  static std::unique_ptr<PngImage> read_from_memory(const std::uint8_t* data, std::size_t size,
                                                    const PngLimits& limits, std::string* error,
                                                    PngFault* fault = nullptr);

  // How a new picture keeps its rows: in blocks of about a megabyte, or all
  // in one block, one row after another (for a caller that hands the pixels
  // on as one picture, as the decoder and a PGM file take them).
  enum class RowStorage { kBlocks, kOneBlock };

  // A new 8-bit grey picture, every pixel 0. Null when it cannot be allocated.
  static std::unique_ptr<PngImage> create_grey(int width, int height,
                                               RowStorage storage = RowStorage::kBlocks);

  // Writes the picture in the format it was read with, through an
  // OutputFile: a failed save leaves any existing file as it was. Returns
  // false on failure, with the reason in *error.
  bool save(const char* path, std::string* error = nullptr) const;
  // The same into an output the caller has opened; commits it on success
  // and discards it on failure.
  bool write_to(OutputFile& output, std::string* error = nullptr) const;

  struct State;
  // Takes over a fully read picture; use load() or create_grey().
  explicit PngImage(std::unique_ptr<State> state);

  int width() const;
  int height() const;
  int bit_depth() const;
  int color_type() const;
  int interlace_type() const;
  // The library's warnings while the picture was read (the first few), one
  // line each; empty for a picture made by create_grey.
  const std::vector<std::string>& warnings() const;

  // Byte x of row y is the grey level the codec uses for pixel (x, y).
  PixelRows pixels() const;

 private:
  friend bool read_grey(const PngImage& image, GreyReading reading, GreyImage* grey,
                        std::string* error);
  std::unique_ptr<State> state_;
};

}  // namespace qln
