// decode_planes: reading, iterations and smoothing of a stream in memory,
// without progress lines or warnings, by the fast iterations.
#include "decoder/decode_planes.h"

#include <vector>

#include "decoder/fast_iterations.h"
#include "decoder/transform_reader.h"
#include "stream/bit_reader.h"
#include "stream/stream_format.h"

namespace qln {

bool decode_planes(const std::uint8_t* data, std::size_t size, DecodedPlanes& planes) {
  BitReader reader(data, size);
  reader.start_reading();
  const StreamHeader header = read_stream_header(reader);
  if (reader.overran() || !check_stream_header(header).ok()) return false;
  std::vector<TransformRecord> records;
  if (!read_transforms(reader, header, derive_domain_grid(header), records).ok()) return false;
  GrayPlane current(header.width, header.height, 128);
  GrayPlane next(header.width, header.height, 128);
  // The fast iterations and smoothing, which give the reference's pixels.
  TransformPlan plan(records);
  for (int i = 0; i < kDecoderSettings.iterations; ++i) {
    plan.apply(current, next);
    current.swap(next);
  }
  // The smoothing works on a copy, in the other plane's memory: two planes
  // of the picture's size at most.
  next = current;
  if (kDecoderSettings.postprocess != 0) smooth_borders_fast(records, header.max_depth, next);
  planes.iterate.swap(current);
  planes.picture.swap(next);
  return true;
}

}  // namespace qln
