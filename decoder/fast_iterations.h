// Fast decoding iterations: the records prepared once, then applied with integer arithmetic.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/transform_reader.h"
#include "stream/gray_plane.h"

namespace qln {

// The records of one decompression in the form the iterations want. Each
// apply() gives exactly the pixels apply_transforms gives for the same
// records and planes, several times faster: most records' grey-level map
// becomes an exact integer map, and every range is filled a domain column at
// a time.
class TransformPlan {
 public:
  // May throw std::bad_alloc. The records must lie inside the planes given
  // to apply(), as apply_transforms requires.
  explicit TransformPlan(const std::vector<TransformRecord>& records);

  // One iteration from `current` into `next`; returns the number of records.
  int apply(const GrayPlane& current, GrayPlane& next);

  // The same map as the iterations' v = sample * scale + offset + 0.5,
  // clamped to 0..255 and truncated, written as (sample * scale16 + bias) >> 4
  // saturated to 0..255, when that is provably equal for every sample 0..255.
  // Returns false (and leaves the outputs alone) when it is not.
  static bool integer_map(double scale, double offset, int* scale16, int* bias);

 private:
  struct Step {
    int row = 0;
    int column = 0;
    int side = 0;
    int domain_row = 0;
    int domain_column = 0;
    int orientation = 0;
    bool integer = false;  // scale16 and bias hold the map; else scale and offset
    int scale16 = 0;
    int bias = 0;
    double scale = 0.0;
    double offset = 0.0;
  };

  // Domain column q of the step's domain, mapped: out[p], or out[n - 1 - p]
  // when `reversed`, for p = 0..n-1.
  void map_domain_column(const Step& step, const GrayPlane& current, int q, bool reversed,
                         std::uint8_t* out) const;
  void apply_step(const Step& step, const GrayPlane& current, GrayPlane& next);

  std::vector<Step> steps_;
  // Eight mapped domain columns of the largest range, before they are turned.
  std::vector<std::uint8_t> tile_rows_;
};

}  // namespace qln
