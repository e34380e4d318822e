// AVX2 products of wide blocks, as block_dot.h sums them, sixteen samples at a time; chosen when
// the program runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/block_dot.h"
#include "kernels/simd.h"

#if QLN_BLOCK_DOT_SSE2 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QLN_BLOCK_DOT_AVX2 1
#else
#define QLN_BLOCK_DOT_AVX2 0
#endif

namespace qln {

// Whether the AVX2 products run: the SIMD switch on and the processor able.
inline bool block_dot_avx2_enabled() {
#if QLN_BLOCK_DOT_AVX2
  static const bool have = __builtin_cpu_supports("avx2");
  return have && simd_enabled();
#else
  return false;
#endif
}

#if QLN_BLOCK_DOT_AVX2
// The products of one block, of a width that is a multiple of 16, with
// `count` windows side by side along a row, one window at a time: out[k] =
// block_dot(block, width, height, picture + k, stride), or 0 where
// skip[k] == 0 (a flat domain, never fitted).
__attribute__((target("avx2"))) inline void block_dot_windows_avx2(
    const std::int16_t* block, int width, int height, const std::int16_t* picture,
    std::ptrdiff_t stride, int count, const float* skip, std::int32_t* out) {
  for (int k = 0; k < count; ++k) {
    if (skip[k] == 0.0f) {
      out[k] = 0;
      continue;
    }
    // Two sums, so that each addition need not wait for the one before.
    __m256i total = _mm256_setzero_si256(), other = _mm256_setzero_si256();
    const std::int16_t* window = picture + k;
    if (width == 16) {
      int r = 0;
      for (; r + 2 <= height; r += 2) {
        total = _mm256_add_epi32(
            total, _mm256_madd_epi16(
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + r * 16)),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + r * stride))));
        other = _mm256_add_epi32(
            other,
            _mm256_madd_epi16(
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + r * 16 + 16)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + (r + 1) * stride))));
      }
      if (r < height) {
        total = _mm256_add_epi32(
            total, _mm256_madd_epi16(
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + r * 16)),
                       _mm256_loadu_si256(reinterpret_cast<const __m256i*>(window + r * stride))));
      }
    } else {
      for (int r = 0; r < height; ++r) {
        const std::int16_t* b = block + r * width;
        const std::int16_t* p = window + r * stride;
        for (int c = 0; c < width; c += 32) {
          total = _mm256_add_epi32(
              total,
              _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + c)),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + c))));
          other = _mm256_add_epi32(
              other,
              _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + c + 16)),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + c + 16))));
        }
      }
    }
    total = _mm256_add_epi32(total, other);
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(total), _mm256_extracti128_si256(total, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0x4E));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, 0xB1));
    out[k] = _mm_cvtsi128_si32(sum);
  }
}
#endif

}  // namespace qln
