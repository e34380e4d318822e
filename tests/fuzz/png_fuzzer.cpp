// Fuzz target: any byte string read as a PNG file held in memory, the way the program and qln read.
//
// Pictures of more than kMaxPixels pixels are refused from their header (the
// limit the readers apply, made smaller so that many files a second are
// read); the refusal itself is checked: nothing over the limit ever loads.
// A picture that loads is saved into memory and read again: it must come back
// with the same size, colour type, bit depth and pixels.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "io/png_image.h"
#include "io/output_file.h"

namespace {

constexpr std::uint64_t kMaxPixels = 1 << 18;

void fail(const char* what, const std::string& detail = std::string()) {
  std::fprintf(stderr, "png_fuzzer: %s %s\n", what, detail.c_str());
  std::abort();
}

// Bytes of one stored row: one per pixel below 8 bits (rows are expanded),
// else the samples of all channels.
std::size_t row_bytes(const qln::PngImage& image) {
  if (image.bit_depth() < 8) return static_cast<std::size_t>(image.width());
  int channels = 1;
  switch (image.color_type()) {
    case 2: channels = 3; break;  // RGB
    case 4: channels = 2; break;  // grey with alpha
    case 6: channels = 4; break;  // RGB with alpha
    default: break;               // grey, palette
  }
  return static_cast<std::size_t>(image.width()) * channels * (image.bit_depth() / 8);
}

// The picture written as a PNG file into memory.
std::string saved(const qln::PngImage& image) {
  char* buffer = nullptr;
  std::size_t length = 0;
  std::FILE* memory = open_memstream(&buffer, &length);
  if (memory == nullptr) fail("no memory stream");
  std::string error;
  bool written = false;
  {
    qln::OutputFile output;
    output.use_stream(memory);
    written = image.write_to(output, &error);
  }
  std::fclose(memory);
  std::string bytes(buffer, length);
  std::free(buffer);
  if (!written) fail("a picture that loaded could not be saved:", error);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qln::PngLimits limits;
  limits.max_pixels = kMaxPixels;
  std::string error;
  qln::PngFault fault = qln::PngFault::kNone;
  const std::unique_ptr<qln::PngImage> image =
      qln::PngImage::read_from_memory(data, size, limits, &error, &fault);
  if (!image) {
    if (error.empty() || error.find('\n') != std::string::npos) fail("a refusal without one line");
    return 0;
  }
  if (fault != qln::PngFault::kNone) fail("a loaded picture with a fault");
  if (static_cast<std::uint64_t>(image->width()) * image->height() > kMaxPixels) {
    fail("a picture over the pixel limit loaded");
  }

  const std::string bytes = saved(*image);
  const std::unique_ptr<qln::PngImage> again = qln::PngImage::read_from_memory(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), limits, &error);
  if (!again) fail("a saved picture could not be read again:", error);
  if (again->width() != image->width() || again->height() != image->height() ||
      again->color_type() != image->color_type() || again->bit_depth() != image->bit_depth()) {
    fail("the saved picture has another format");
  }
  const std::size_t length = row_bytes(*image);
  const qln::PixelRows first = image->pixels();
  const qln::PixelRows second = again->pixels();
  for (int y = 0; y < first.height; ++y) {
    if (std::memcmp(first.rows[y], second.rows[y], length) != 0) {
      fail("the saved picture has other pixels in row", std::to_string(y));
    }
  }
  return 0;
}
