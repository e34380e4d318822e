// Fast quadtree search (work in progress: delegates to the reference walk).
#include "encoder/fast_search.h"

#include "encoder/quadtree_search.h"
#include "encoder/range_comparison.h"

namespace qln {

void encode_rectangle_fast(const EncoderSettings& settings, const InputPlanes& planes,
                           const DomainPool& pool, int zero_scale_code, int height, int width,
                           BitWriter& writer) {
  const int max_range_side = (1 << pool.top_exponent) >> settings.min_depth;
  RangeBuffer range_buffer(max_range_side > 0 ? max_range_side : 1);
  Encoder encoder{settings, planes, pool, writer, range_buffer, zero_scale_code};
  encode_rectangle(encoder, 0, 0, height, width);
}

}  // namespace qln
