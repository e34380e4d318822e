// The status bar's figures: the file read back through the io library and
// decoded, compared and described through the public API.
#include "app/picture_figures.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "io/input_file.h"
#include "quilloran/quilloran.h"

namespace qln {
namespace {

// Builds the status bar's text for a compressed or decoded file. The compressed_figures overloads
// form a chain: the path version reads the file, the bytes version decodes it, and the last one
// formats size and ratio and has quality_text compare the decoded stream with the picture.
// decompressed_figures reads only the stream's header and compares sizes. Failures become part of
// the returned text, so callers always get a line they can show.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// The figures as `qln compare` writes them: four decimals of PSNR ("inf" for
// identical pictures), six of SSIM ("n/a" below its window).
std::string psnr_text(double psnr) {
  return std::isinf(psnr) ? std::string("inf") : format("%.4f", psnr);
}

std::string ssim_text(const quilloran::Comparison& metrics) {
  // The ssim value is used only when has_ssim is set.
  return metrics.has_ssim ? format("%.6f", metrics.ssim) : std::string("n/a");
}

// The picture's rows one after another, as the public API's views take them.
std::vector<std::uint8_t> packed_pixels(const PixelRows& picture) {
  // The cast comes first so that the product is computed in size_t and not in int.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(picture.width) * picture.height);
  // Copied row by row, since the rows are reached through separate pointers and need not be
  // adjacent in memory.
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(pixels.data() + static_cast<std::size_t>(y) * picture.width, picture.rows[y],
                static_cast<std::size_t>(picture.width));
  }
  return pixels;
}

std::string bytes_text(std::size_t size) { return std::to_string(size) + " bytes"; }

// "PSNR 27.1234 dB, SSIM 0.912345" of the stream decoded against the picture,
// or why it could not be measured.
std::string quality_text(const PixelRows& picture, const quilloran::DecodeResult& decoded) {
  if (!decoded.ok()) return "not decoded: " + decoded.error.message;
  const std::vector<std::uint8_t> pixels = packed_pixels(picture);
  // The view only points into pixels, which must therefore live until compare returns. The last
  // field is the distance between rows, equal to the width because the rows are packed.
  const quilloran::GreyView original{pixels.data(), picture.width, picture.height,
                                     picture.width};
  const quilloran::CompareResult compared = quilloran::compare(original, decoded.picture.view());
  if (!compared.ok()) return "not compared: " + compared.error.message;
  return "PSNR " + psnr_text(compared.comparison.psnr) + " dB, SSIM " +
         ssim_text(compared.comparison);
}

}  // namespace

std::string size_text(int width, int height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

std::string compressed_figures(const PixelRows& picture, const char* qln_path) {
  std::vector<std::uint8_t> bytes;
  std::string reason;
  if (!read_whole_file(qln_path, &bytes, &reason)) {
    return size_text(picture.width, picture.height) + " | file not read: " + reason;
  }
  return compressed_figures(picture, bytes);
}

std::string compressed_figures(const PixelRows& picture, const std::vector<std::uint8_t>& bytes) {
  // The decode runs for an empty stream too; its result is then unused, as the overload below
  // returns first.
  return compressed_figures(picture, bytes, quilloran::decode(bytes.data(), bytes.size()));
}

std::string compressed_figures(const PixelRows& picture, const std::vector<std::uint8_t>& bytes,
                               const quilloran::DecodeResult& decoded) {
  const std::string text = size_text(picture.width, picture.height) + " | ";
  // Leaves before the ratio, which would divide by a size of zero.
  if (bytes.empty()) return text + bytes_text(0);
  // Worked out in double, so a large picture does not overflow int and the ratios keep their
  // fractions.
  const double pixels = static_cast<double>(picture.width) * picture.height;
  const double size = static_cast<double>(bytes.size());
  char figures[128];
  // For 512 x 512 pixels in 32768 bytes: 262144 / 32768 gives ratio 8.000, and 8 * 32768 / 262144
  // gives 1.0000 bits per pixel.
  std::snprintf(figures, sizeof figures, ", ratio %.3f, %.4f bits per pixel, ", pixels / size,
                8.0 * size / pixels);
  return text + bytes_text(bytes.size()) + figures + quality_text(picture, decoded);
}

std::string decompressed_figures(const PixelRows& picture, const char* qln_path) {
  std::string text = size_text(picture.width, picture.height) + " | ";
  std::vector<std::uint8_t> bytes;
  std::string reason;
  // The picture's size is already in the text, so each early return still shows what was learned
  // up to that point.
  if (!read_whole_file(qln_path, &bytes, &reason)) return text + "file not read: " + reason;
  text += bytes_text(bytes.size());
  // The header alone gives the stream's size, so nothing is decoded again here.
  const quilloran::HeaderResult read = quilloran::read_header(bytes.data(), bytes.size());
  if (!read.ok()) return text + ", " + read.error.message;
  const quilloran::Header& header = read.header;
  text += ", decoded " + size_text(header.width, header.height);
  const std::string held = size_text(picture.width, picture.height);
  // One larger side is enough to cut the decoded picture. The kept part is the smaller of the two
  // on each side: 600 x 200 into 512 x 512 keeps 512 x 200.
  if (header.width > picture.width || header.height > picture.height) {
    const int kept_width = header.width < picture.width ? header.width : picture.width;
    const int kept_height = header.height < picture.height ? header.height : picture.height;
    text += "; its top-left " + size_text(kept_width, kept_height) + " went into the " + held +
            " picture";
  } else if (header.width != picture.width || header.height != picture.height) {
    // Reached only when neither side is larger and at least one is smaller; equal sizes add
    // nothing.
    text += " into the top-left of the " + held + " picture";
  }
  return text;
}

}  // namespace qln
