// decompress_image: the decoder's entry point, .qln file in, pixels out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decoder/transform_reader.h"
#include "stream/pixel_rows.h"
#include "stream/progress.h"

namespace qln {

// How the iterations are computed. Both give the same pixels; the reference
// is the plain record-by-record, pixel-by-pixel walk that tests and
// benchmarks compare the fast one against.
enum class DecodeMethod { kFast, kReference };

// The iteration counts a caller may ask for.
constexpr int kFewestIterations = 1;
constexpr int kMostIterations = 100;

// What a caller may choose beyond the program's decode: how many times the
// maps are applied, the zoom factor, and a hook told the fraction of the
// iterations done. A picture decoded at scale K has K times the file's width
// and height: every range, domain and smoothed border lies at K times its
// position and size. The defaults decode as the program does.
struct DecodeControls {
  int iterations = kDecoderSettings.iterations;  // kFewestIterations..kMostIterations
  int scale = 1;                                 // 1, 2, 4 or 8
  ProgressHook progress;
};

// Whether controls can be used: when not, the field at fault ("scale") and
// the values it may take ("1, 2, 4 or 8"); both empty when they can.
struct ControlsCheck {
  std::string setting;
  std::string allowed;
};

ControlsCheck check_decode_controls(const DecodeControls& controls);

// Decodes the .qln file at `path` into the picture's pixels (its top-left
// part shared with the file's picture), writing the progress lines through
// print_progress and any refusal through show_warning. Returns true when the
// picture was decoded; on failure the picture is unchanged.
bool decompress_image(const PixelRows& image, const char* path,
                      DecodeMethod method = DecodeMethod::kFast);

// The same for a stream held in memory, with the caller's controls (checked
// here: unusable ones are refused through show_warning). The decoded picture
// is scale times the file's in each direction.
bool decompress_buffer(const PixelRows& image, const std::uint8_t* data, std::size_t size,
                       const DecodeControls& controls = DecodeControls{},
                       DecodeMethod method = DecodeMethod::kFast);

// The program's decode of a stream in memory by the given method.
bool decompress_buffer(const PixelRows& image, const std::uint8_t* data, std::size_t size,
                       DecodeMethod method);

}  // namespace qln
