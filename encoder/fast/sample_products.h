// The fast search's inner products of int16 samples, summed exactly: SSE2
// versions for the sizes it meets most (16 and 64 samples, four candidates at
// a time, and the bound's test of four), for range pixels by group sums at
// any length, and the exact dot product for the rest; AVX2 ones beside them
// in sample_products_avx2.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "encoder/fast/sample_products_avx2.h"
#include "kernels/dot_product.h"
#include "kernels/simd.h"

#if QLN_HAVE_SSE2
#include <emmintrin.h>
#endif

namespace qln::fast {

#if QLN_HAVE_SSE2
inline std::int32_t horizontal_sum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

inline __m128i load8(const std::int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Contiguous products of 16 and 64 values.
inline std::int64_t dot16(const std::int16_t* a, const std::int16_t* b) {
  return horizontal_sum(_mm_add_epi32(_mm_madd_epi16(load8(a), load8(b)),
                                      _mm_madd_epi16(load8(a + 8), load8(b + 8))));
}

// Four products of one vector of N values (a multiple of 16) with four
// consecutive ones; the sums must fit 32 bits.
template <int N>
inline __m128i dot_times4(const std::int16_t* a, const std::int16_t* b) {
  __m128i v[4];
  for (int k = 0; k < 4; ++k) {
    const std::int16_t* bk = b + N * k;
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(load8(a), load8(bk)),
                                _mm_madd_epi16(load8(a + 8), load8(bk + 8)));
    for (int i = 16; i < N; i += 16) {
      sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(load8(a + i), load8(bk + i)),
                                             _mm_madd_epi16(load8(a + i + 8), load8(bk + i + 8))));
    }
    v[k] = sum;
  }
  // Transpose-and-add: lane k of the result is the sum of v[k]'s lanes.
  const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(v[0], v[1]), _mm_unpackhi_epi32(v[0], v[1]));
  const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(v[2], v[3]), _mm_unpackhi_epi32(v[2], v[3]));
  return _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
}

// Bit k set when C_k^2 > B_k (A - ceil(T)) may hold, for four candidates.
// C^2 is below 2^61 and C is exact; slack_scaled is the slack times
// (1 - 1e-12), which more than covers the roundings of both products, so a
// clear bit proves C^2 <= B (A - ceil(T)).
inline int survivors_of4(__m128i cross, const double* spread, __m128d slack_scaled) {
  const __m128d c01 = _mm_cvtepi32_pd(cross);
  const __m128d c23 = _mm_cvtepi32_pd(_mm_shuffle_epi32(cross, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m128d keep01 =
      _mm_cmpgt_pd(_mm_mul_pd(c01, c01), _mm_mul_pd(_mm_loadu_pd(spread), slack_scaled));
  const __m128d keep23 =
      _mm_cmpgt_pd(_mm_mul_pd(c23, c23), _mm_mul_pd(_mm_loadu_pd(spread + 2), slack_scaled));
  return _mm_movemask_pd(keep01) | (_mm_movemask_pd(keep23) << 2);
}

// dot_times4 of 16 or 64 values (n), in AVX2 registers when `wide`.
inline __m128i four_products(bool wide, int n, const std::int16_t* a, const std::int16_t* b) {
#if QLN_SAMPLE_PRODUCTS_AVX2
  if (wide) return n == 16 ? dot_times4_avx2<16>(a, b) : dot_times4_avx2<64>(a, b);
#else
  (void)wide;
#endif
  return n == 16 ? dot_times4<16>(a, b) : dot_times4<64>(a, b);
}

inline std::int64_t dot64(const std::int16_t* a, const std::int16_t* b) {
  __m128i s0 = _mm_setzero_si128();
  __m128i s1 = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 16) {
    s0 = _mm_add_epi32(s0, _mm_madd_epi16(load8(a + i), load8(b + i)));
    s1 = _mm_add_epi32(s1, _mm_madd_epi16(load8(a + i + 8), load8(b + i + 8)));
  }
  return horizontal_sum(_mm_add_epi32(s0, s1));
}
#endif

#if QLN_HAVE_SSE2
// The exact product of a range's pixels (0..255) with a domain's group sums
// (0..1020), sixteen values at a time in 32-bit lanes. A lane gains at most
// 2 * 255 * 1020 = 520200 a step; both sums are widened to 64 bits every
// kSampleRunValues values, after 1024 steps each (below 2^29), so that
// their sum stays below 2^31. The last count % 16 as the portable product.
constexpr int kSampleRunValues = 16384;

inline std::int64_t widened_sum(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i pairs = _mm_add_epi64(_mm_unpacklo_epi32(v, zero), _mm_unpackhi_epi32(v, zero));
  std::int64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), pairs);
  return lanes[0] + lanes[1];
}

inline std::int64_t dot_samples_sse2(const std::int16_t* a, const std::int16_t* b, int count) {
  std::int64_t total = 0;
  int i = 0;
  while (i + 16 <= count) {
    const int end = i + std::min(count - i, kSampleRunValues) / 16 * 16;
    __m128i s0 = _mm_setzero_si128();
    __m128i s1 = _mm_setzero_si128();
    for (; i < end; i += 16) {
      s0 = _mm_add_epi32(s0, _mm_madd_epi16(load8(a + i), load8(b + i)));
      s1 = _mm_add_epi32(s1, _mm_madd_epi16(load8(a + i + 8), load8(b + i + 8)));
    }
    total += widened_sum(_mm_add_epi32(s0, s1));
  }
  return total + dot_product_portable(a + i, b + i, count - i);
}
#endif

inline std::int64_t dot_contiguous(const std::int16_t* a, const std::int16_t* b, int count) {
#if QLN_HAVE_SSE2
  if (simd_enabled()) {
    if (count == 16) return dot16(a, b);
    if (count == 64) return dot64(a, b);
  }
#endif
  return dot_product(a, b, count);
}

// The exact product of range pixels (0..255) with group sums (0..1020), as
// wide as the processor allows.
inline std::int64_t dot_samples(const std::int16_t* a, const std::int16_t* b, int count) {
#if QLN_SAMPLE_PRODUCTS_AVX2
  if (count >= 32 && sample_products_avx2_enabled()) return dot_samples_avx2(a, b, count);
#endif
#if QLN_HAVE_SSE2
  if (simd_enabled()) return dot_samples_sse2(a, b, count);
#endif
  return dot_product_portable(a, b, count);
}

// sum over X, Y < side of r[X * side + Y] * d[X * stride + Y]: a range laid
// out like the group planes against a domain read in place.
inline std::int64_t dot_strided(const std::int16_t* r, const std::int16_t* d, int side,
                                int stride) {
  std::int64_t total = 0;
  for (int x = 0; x < side; ++x) {
    total += dot_samples(r + static_cast<std::ptrdiff_t>(x) * side,
                         d + static_cast<std::ptrdiff_t>(x) * stride, side);
  }
  return total;
}

}  // namespace qln::fast
