// decompress_buffer: the decoder's entry point, a .qln stream in memory in, pixels out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "decoder/transform_reader.h"
#include "stream/progress.h"
#include "stream/status.h"
#include "view/pixel_rows.h"

namespace qln {

// Decodes the .qln stream held in memory, of either format, into the
// picture's pixels (its top-left part shared with the stream's picture),
// writing the progress lines through print_progress and any refusal through
// show_warning (kInvalidStream with the fault, or kNoMemory). Returns true when the picture was
// decoded; on failure the picture is unchanged.
bool decompress_buffer(const PixelRows& image, const std::uint8_t* data, std::size_t size);

// How the iterations are computed. Both give the same pixels; the reference
// is the plain record-by-record, pixel-by-pixel walk that tests and
// benchmarks compare the fast one against.
enum class DecodeMethod { kFast, kReference };

// The iteration counts a caller may ask for.
constexpr int kFewestIterations = 1;
constexpr int kMostIterations = 100;

// What a caller may choose beyond the program's decode: how many times the
// maps are applied, the zoom factor, a hook told the fraction of the
// iterations done, how the iterations are computed, and the reduction. A
// picture decoded at scale K has K times the file's width and height: every
// range, domain and smoothed border lies at K times its position and size.
// A picture decoded reduced by F is ceil(width / F) x ceil(height / F), each
// pixel standing for an F x F square (reduced_decode.h; the method is then
// not used). The defaults decode as the program does.
struct DecodeControls {
  int iterations = kDecoderSettings.iterations;  // kFewestIterations..kMostIterations
  int scale = 1;                                 // 1, 2, 4 or 8
  ProgressHook progress;
  DecodeMethod method = DecodeMethod::kFast;
  int reduce = 1;                                // 1, 2, 4 or 8; scale must then be 1
};

// Whether controls can be used: kOk, or kInvalidSetting naming the field at
// fault ("scale") and the values it may take (for a reduction with a zoom,
// "reduce" and kOneWhenScaled).
Status check_decode_controls(const DecodeControls& controls);

// decompress_buffer with those choices, checked here: unusable ones are
// refused through show_warning with check_decode_controls' status. The decoded picture is scale
// times the file's in each direction; default controls decode as the program does.
bool decompress_buffer(const PixelRows& image, const std::uint8_t* data, std::size_t size,
                       const DecodeControls& controls);

}  // namespace qln
