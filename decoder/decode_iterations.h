// Decoding iterations and border smoothing over the decoder's two planes.
#pragma once

#include <vector>

#include "decoder/transform_reader.h"
#include "stream/gray_plane.h"

namespace qln {

// One iteration: every record fills its range of `next` from its domain in
// `current`. Returns the number of records applied. The records must lie
// inside both planes (their ranges, and domains of twice the range side).
int apply_transforms(const std::vector<TransformRecord>& records, const GrayPlane& current,
                     GrayPlane& next);

// Smooths, in place and in record order, the left and then the top border of
// every range that touches neither the top nor the left edge of the picture.
// Ranges at `max_depth` move 5:1 towards their own side, all others 2:1.
void smooth_borders(const std::vector<TransformRecord>& records, int max_depth,
                    GrayPlane& plane);

}  // namespace qln
