// decompress_image: the decoder's entry point, .qln stream in, pixels out.
#include "decoder/decompress_image.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "decoder/decode_iterations.h"
#include "decoder/transform_reader.h"
#include "stream/bit_reader.h"
#include "stream/file_handle.h"
#include "stream/gray_plane.h"
#include "stream/stream_format.h"
#include "stream/warnings.h"

namespace qln {
namespace {

constexpr std::uint8_t kStartingGrey = 128;

bool refuse(const std::string& reason) {
  const std::string text = "This file is not a valid compressed picture: " + reason + ".";
  show_warning(text.c_str());
  return false;
}

// Writes the shared top-left part of the decoded plane into the picture and
// returns the number of pixels written.
long copy_into(const GrayPlane& plane, const PixelRows& image) {
  const int width = std::min(image.width, plane.width());
  const int height = std::min(image.height, plane.height());
  for (int x = 0; x < width; ++x) {
    const std::uint8_t* line = plane.line(x);
    for (int y = 0; y < height; ++y) image.rows[y][x] = line[y];
  }
  return static_cast<long>(width) * height;
}

// Reads, iterates, smooths and copies out. `input` is the file behind the
// reader, if any; it is closed as soon as the last record is read.
bool decode(const PixelRows& image, BitReader& reader, FileHandle* input,
            const DecodeControls& controls) {
  reader.start_reading();
  const StreamHeader header = read_stream_header(reader);
  if (reader.overran()) return refuse("the file ends inside its header");
  std::string reason;
  if (!check_stream_header(header, &reason)) return refuse(reason);
  const std::vector<DomainGrid> grids = derive_domain_grid(header);

  std::fputs("\nReading transformations.....", stdout);
  std::fflush(stdout);
  // Grows only with records actually present, so a header that promises a
  // huge picture costs nothing until the file delivers the blocks.
  std::vector<TransformRecord> records;
  if (!read_transforms(reader, header, grids, records, &reason)) return refuse(reason);
  if (input != nullptr) input->reset();

  GrayPlane current_plane(header.width, header.height, kStartingGrey);
  GrayPlane next_plane(header.width, header.height, kStartingGrey);
  std::fputs("Done.", stdout);
  std::fflush(stdout);

  for (int i = 0; i < controls.iterations; ++i) {
    const int count = apply_transforms(records, current_plane, next_plane);
    current_plane.swap(next_plane);
    std::printf("\n%d transformations applied.", count);
    if (controls.progress) controls.progress(static_cast<double>(i + 1) / controls.iterations);
  }
  if (kDecoderSettings.postprocess != 0) {
    std::fputs("\nPostprocessing Image.", stdout);
    smooth_borders(records, header.max_depth, current_plane);
  }
  const long written = copy_into(current_plane, image);
  std::printf("\n%ld pixels written to output file.\n", written);
  return true;
}

bool guarded_decode(const PixelRows& image, BitReader& reader, FileHandle* input,
                    const DecodeControls& controls) {
  try {
    return decode(image, reader, input, controls);
  } catch (const std::bad_alloc&) {
    show_warning("\nNo memory in matrix allocate.");
    return false;
  }
}

}  // namespace

bool decompress_image(const PixelRows& image, const char* path) {
  FileHandle input(path != nullptr ? std::fopen(path, "rb") : nullptr);
  if (!input) {
    show_warning("Can't open input file.");
    return false;
  }
  BitReader reader(input.get());
  return guarded_decode(image, reader, &input, DecodeControls{});
}

bool decompress_buffer(const PixelRows& image, const std::uint8_t* data, std::size_t size) {
  return decompress_buffer(image, data, size, DecodeControls{});
}

bool decompress_buffer(const PixelRows& image, const std::uint8_t* data, std::size_t size,
                       const DecodeControls& controls) {
  BitReader reader(data, size);
  return guarded_decode(image, reader, nullptr, controls);
}

}  // namespace qln
