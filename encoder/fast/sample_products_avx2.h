// AVX2 versions of the fast search's inner products, the same sums as the
// SSE2 ones in sample_products.h sixteen values a register; chosen when the
// program runs.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kernels/dot_product.h"
#include "kernels/simd.h"

#if QLN_HAVE_SSE2 && defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define QLN_SAMPLE_PRODUCTS_AVX2 1
#else
#define QLN_SAMPLE_PRODUCTS_AVX2 0
#endif

namespace qln::fast {

// Whether the AVX2 products run: the SIMD switch on and the processor able.
inline bool sample_products_avx2_enabled() {
#if QLN_SAMPLE_PRODUCTS_AVX2
  static const bool have = __builtin_cpu_supports("avx2");
  return have && simd_enabled();
#else
  return false;
#endif
}

#if QLN_SAMPLE_PRODUCTS_AVX2
namespace avx2_detail {

__attribute__((target("avx2"))) inline __m256i load16(const std::int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The eight 32-bit lanes, each below 2^31, summed in 64 bits.
__attribute__((target("avx2"))) inline std::int64_t widened_sum(__m256i v) {
  const __m256i wide = _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(v)),
                                        _mm256_cvtepu32_epi64(_mm256_extracti128_si256(v, 1)));
  const __m128i half =
      _mm_add_epi64(_mm256_castsi256_si128(wide), _mm256_extracti128_si256(wide, 1));
  return _mm_cvtsi128_si64(_mm_add_epi64(half, _mm_unpackhi_epi64(half, half)));
}

}  // namespace avx2_detail

// dot_samples_sse2 with 32 values a step: a lane gains at most
// 2 * 255 * 1020 = 520200 a step, and both sums are widened every 16384
// values, after 512 steps each, far below 2^31 together. A last 16 values
// in one register, the rest as the portable product sums them.
__attribute__((target("avx2"))) inline std::int64_t dot_samples_avx2(const std::int16_t* a,
                                                                     const std::int16_t* b,
                                                                     int count) {
  using avx2_detail::load16;
  constexpr int kRunValues = 16384;
  std::int64_t total = 0;
  int i = 0;
  while (i + 32 <= count) {
    const int end = i + std::min(count - i, kRunValues) / 32 * 32;
    __m256i s0 = _mm256_setzero_si256();
    __m256i s1 = _mm256_setzero_si256();
    for (; i < end; i += 32) {
      s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(load16(a + i), load16(b + i)));
      s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(load16(a + i + 16), load16(b + i + 16)));
    }
    total += avx2_detail::widened_sum(_mm256_add_epi32(s0, s1));
  }
  if (i + 16 <= count) {
    total += avx2_detail::widened_sum(_mm256_madd_epi16(load16(a + i), load16(b + i)));
    i += 16;
  }
  return total + dot_product_portable(a + i, b + i, count - i);
}

// dot_times4 of sample_products.h: four products of one vector of N values
// (a multiple of 16) with four consecutive ones, lane k of the result the
// k-th; the sums must fit 32 bits.
template <int N>
__attribute__((target("avx2"))) inline __m128i dot_times4_avx2(const std::int16_t* a,
                                                               const std::int16_t* b) {
  using avx2_detail::load16;
  __m256i v[4];
  for (int k = 0; k < 4; ++k) {
    const std::int16_t* bk = b + N * k;
    __m256i sum = _mm256_madd_epi16(load16(a), load16(bk));
    for (int i = 16; i < N; i += 16) {
      sum = _mm256_add_epi32(sum, _mm256_madd_epi16(load16(a + i), load16(bk + i)));
    }
    v[k] = sum;
  }
  // Pairwise sums twice over: each half of `both` holds, for k = 0..3, the
  // sum of v[k]'s lanes in that half.
  const __m256i both =
      _mm256_hadd_epi32(_mm256_hadd_epi32(v[0], v[1]), _mm256_hadd_epi32(v[2], v[3]));
  return _mm_add_epi32(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1));
}
#endif

}  // namespace qln::fast
