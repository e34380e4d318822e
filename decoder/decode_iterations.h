// Decoding iterations and border smoothing over the decoder's two planes.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/transform_reader.h"
#include "stream/gray_plane.h"

namespace qln {

// The grey level a domain sample maps to: v = sample * scale + offset + 0.5 in
// double precision, in that order, clamped to 0..255 and truncated.
inline std::uint8_t map_sample(int sample, double scale, double offset) {
  double v = sample * scale + offset + 0.5;
  if (v < 0.0) {
    v = 0.0;
  } else if (v > 255.0) {
    v = 255.0;
  }
  return static_cast<std::uint8_t>(v);
}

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
