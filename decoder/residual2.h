// The format-2 residual (flag bit 2): its blocks' inverse transform and
// their addition to the decoded picture at any zoom or reduction.
#pragma once

#include <cstdint>

#include "decoder/decode_stream2.h"
#include "stream/residual2_codes.h"

namespace qln {

// One block's 8 x 8 correction, row-major, from its levels and the step:
// each level times step times its weight (by the classes of its two
// frequencies, docs/format-2.md section 6), through the transform's
// orthogonal integer rows both ways, rounded down from a half after
// dividing by 2^13, within -512..512.
void residual_block2(const std::int16_t* levels, int step, int* out);

// The same correction, the terms of zero levels left out of the sums (most
// levels are zero): what the decoder and the encoder use. residual_block2
// is the reference it is tested against.
void residual_block2_sparse(const std::int16_t* levels, int step, int* out);

// Adds the section's corrections to the picture's own part, each pixel
// clamped to 0..255: at scale k each correction covers k x k pixels; on a
// grid r times coarser a pixel gets the rounded mean of the corrections of
// the picture's pixels it covers.
void add_residual2(const Residual2& residual, const Stream2Header& header, PaddedPicture2* picture);

}  // namespace qln
