// AVX2 versions of the block products of block_dot.h, chosen when the program runs: the same
// integer sums, sixteen samples or sixteen windows at a time.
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
// block_dot_row_sse2 sixteen windows at a time, for an even width: each
// pair of block columns multiplies the interleaved pixels of two
// neighbouring picture columns, the 128-bit halves holding windows 0-3 and
// 8-11 (low) and 4-7 and 12-15 (high). `readable` and the room in `out`
// (count rounded up to a multiple of 16) as for block_dot_row_sse2, which
// takes the windows left over.
__attribute__((target("avx2"))) inline void block_dot_row_avx2(
    const std::int16_t* block, int width, int height, const std::int16_t* picture,
    std::ptrdiff_t stride, int count, std::ptrdiff_t readable, std::int32_t* out) {
  int k = 0;
  if (width % 2 == 0) {
    for (; k < count && k + 16 + width <= readable; k += 16) {
      __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
      for (int r = 0; r < height; ++r) {
        const std::int16_t* row = picture + r * stride + k;
        const std::int16_t* b = block + r * width;
        for (int c = 0; c < width; c += 2) {
          const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c));
          const __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c + 1));
          const __m256i pair = _mm256_set1_epi32(static_cast<int>(
              (static_cast<std::uint32_t>(static_cast<std::uint16_t>(b[c + 1])) << 16) |
              static_cast<std::uint16_t>(b[c])));
          low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(left, right), pair));
          high =
              _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(left, right), pair));
        }
      }
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k),
                          _mm256_permute2x128_si256(low, high, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k + 8),
                          _mm256_permute2x128_si256(low, high, 0x31));
    }
  }
  _mm256_zeroupper();
  if (k < count)
    block_dot_row_sse2(block, width, height, picture + k, stride, count - k, readable - k, out + k);
}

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
  _mm256_zeroupper();
}
#endif

}  // namespace qln
