// AVX2 ranges of the fast iterations: sides that are multiples of 16, chosen when the program runs.
#pragma once

#include <cstdint>

#include "kernels/orientation.h"
#include "kernels/simd.h"
#include "stream/gray_plane.h"

#if QLN_HAVE_SSE2 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QLN_FAST_RANGES_AVX2 1
#else
#define QLN_FAST_RANGES_AVX2 0
#endif

namespace qln {

// Whether the AVX2 ranges can run: the SIMD switch on and the processor able.
bool fast_ranges_avx2_available();

#if QLN_FAST_RANGES_AVX2
// One range of side n (a multiple of 16) with an integer map, (sample *
// scale16 + bias) >> 4 saturated to 0..255, filled from its domain in
// `current` under `place`: the same pixels as the SSE2 and portable walks.
// `tile_rows` holds eight mapped domain columns of n pixels.
void apply_range_avx2(int n, int row, int column, int domain_row, int domain_column, int scale16,
                      int bias, Orientation place, const GrayPlane& current, GrayPlane& next,
                      std::uint8_t* tile_rows);
#endif

}  // namespace qln
