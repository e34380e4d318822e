// The format-2 encoder's residual (flag bit 2): for a Lagrange multiplier,
// which 4 x 4 blocks of the decoded picture's error to correct and with
// which levels, the bits counted with the section's adaptive model as it
// will be when each block is written.
#pragma once

#include "decoder/decode_stream2.h"
#include "stream/residual2_codes.h"
#include "view/pixel_rows.h"

namespace qln {

// The residual step for a multiplier: `factor` times its square root,
// within 1..256.
int residual_step_for(double lambda, double factor);

// Chooses the section for `decoded` (the picture the stream decodes to at
// zoom 1 before the residual) at the multiplier and step. `threads` work
// out the blocks' transforms (0: one per core); the choice never depends
// on it.
Residual2 choose_residual2(const PixelRows& image, const PaddedPicture2& decoded,
                           const Stream2Header& header, double lambda, int step, int threads = 1);

}  // namespace qln
