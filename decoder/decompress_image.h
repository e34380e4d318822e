// decompress_image: the decoder's entry point, .qln file in, pixels out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoder/transform_reader.h"
#include "stream/pixel_rows.h"
#include "stream/progress.h"

namespace qln {

// Decodes the .qln file at `path` into the picture's pixels (its top-left
// part shared with the file's picture), writing the progress lines on
// standard output and any refusal through show_warning. Returns true when
// the picture was decoded; on failure the picture is unchanged.
bool decompress_image(const PixelRows& image, const char* path);

// The same for a stream held in memory.
bool decompress_buffer(const PixelRows& image, const std::uint8_t* data, std::size_t size);

// How the iterations are computed. Both give the same pixels; the reference
// is the plain record-by-record, pixel-by-pixel walk that tests and
// benchmarks compare the fast one against.
enum class DecodeMethod { kFast, kReference };

// What a caller may choose beyond the program's decode: how many times the
// maps are applied (none below 1), a hook told the fraction of the
// iterations done, and how the iterations are computed.
struct DecodeControls {
  int iterations = kDecoderSettings.iterations;
  ProgressHook progress;
  DecodeMethod method = DecodeMethod::kFast;
};

// decompress_buffer with those choices; default controls decode as it does.
bool decompress_buffer(const PixelRows& image, const std::uint8_t* data, std::size_t size,
                       const DecodeControls& controls);

}  // namespace qln
