// Inner product of a block of pixels with a window of a picture: a portable and an SSE2 version with one result.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernels/simd.h"

#if QLN_HAVE_SSE2
#include <emmintrin.h>
#define QLN_BLOCK_DOT_SSE2 1
#else
#define QLN_BLOCK_DOT_SSE2 0
#endif

namespace qln {

// Sum over the block's rows r < height and columns c < width of
// block[r * width + c] * picture[r * stride + c]. Both hold grey levels
// (0..255) in int16, so that every total, at most 4096 * 255 * 255 for the
// largest block, fits 32 bits.
inline std::int32_t block_dot_portable(const std::int16_t* block, int width, int height,
                                       const std::int16_t* picture, std::ptrdiff_t stride) {
  std::int32_t total = 0;
  for (int r = 0; r < height; ++r) {
    const std::int16_t* row = picture + r * stride;
    for (int c = 0; c < width; ++c) total += block[r * width + c] * row[c];
  }
  return total;
}

#if QLN_BLOCK_DOT_SSE2
// The same, two rows at a time for width 4, eight columns at a time for
// multiples of 8; narrower blocks as the portable version sums them.
inline std::int32_t block_dot_sse2(const std::int16_t* block, int width, int height,
                                   const std::int16_t* picture, std::ptrdiff_t stride) {
  if (width < 4) return block_dot_portable(block, width, height, picture, stride);
  __m128i total = _mm_setzero_si128();
  if (width == 4) {
    int r = 0;
    for (; r + 2 <= height; r += 2) {
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + r * 4));
      const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(picture + r * stride));
      const __m128i bottom =
          _mm_loadl_epi64(reinterpret_cast<const __m128i*>(picture + (r + 1) * stride));
      total = _mm_add_epi32(total, _mm_madd_epi16(b, _mm_unpacklo_epi64(top, bottom)));
    }
    if (r < height) {
      const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + r * 4));
      const __m128i top = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(picture + r * stride));
      total = _mm_add_epi32(total, _mm_madd_epi16(b, top));
    }
  } else if (width % 16 == 0) {
    // Two sums side by side, so that each addition need not wait for the
    // one before; the order of integer additions does not change the total.
    __m128i other = _mm_setzero_si128();
    for (int r = 0; r < height; ++r) {
      const std::int16_t* b = block + r * width;
      const std::int16_t* p = picture + r * stride;
      for (int c = 0; c < width; c += 16) {
        total = _mm_add_epi32(
            total, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c))));
        other = _mm_add_epi32(
            other, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c + 8)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c + 8))));
      }
    }
    total = _mm_add_epi32(total, other);
  } else {
    for (int r = 0; r < height; ++r) {
      const std::int16_t* b = block + r * width;
      const std::int16_t* p = picture + r * stride;
      for (int c = 0; c < width; c += 8) {
        total = _mm_add_epi32(
            total, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + c)),
                                  _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c))));
      }
    }
  }
  total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0x4E));
  total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0xB1));
  return _mm_cvtsi128_si32(total);
}
#endif

// The sum for widths below 4, 4 or a multiple of 8, with SSE2 where the
// target has it and it is on.
inline std::int32_t block_dot(const std::int16_t* block, int width, int height,
                              const std::int16_t* picture, std::ptrdiff_t stride) {
#if QLN_BLOCK_DOT_SSE2
  if (simd_enabled()) return block_dot_sse2(block, width, height, picture, stride);
#endif
  return block_dot_portable(block, width, height, picture, stride);
}

// The products of one block with `count` windows side by side along a row:
// out[k] = block_dot(block, width, height, picture + k, stride). Narrow
// blocks are cheaper this way than one window at a time.
inline void block_dot_row_portable(const std::int16_t* block, int width, int height,
                                   const std::int16_t* picture, std::ptrdiff_t stride, int count,
                                   std::int32_t* out) {
  for (int k = 0; k < count; ++k) out[k] = block_dot_portable(block, width, height, picture + k, stride);
}

#if QLN_BLOCK_DOT_SSE2
// Eight windows at a time for an even width: each pair of block columns
// multiplies the interleaved pixels of two neighbouring picture columns.
// `readable` is how many samples from each row's start `picture` may be
// read; windows whose eight-wide read would pass it are summed one by one.
// `out` has room for count rounded up to a multiple of 8.
inline void block_dot_row_sse2(const std::int16_t* block, int width, int height,
                               const std::int16_t* picture, std::ptrdiff_t stride, int count,
                               std::ptrdiff_t readable, std::int32_t* out) {
  int k = 0;
  if (width % 2 == 0) {
    for (; k < count && k + 8 + width <= readable; k += 8) {
      __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
      for (int r = 0; r < height; ++r) {
        const std::int16_t* row = picture + r * stride + k;
        const std::int16_t* b = block + r * width;
        for (int c = 0; c < width; c += 2) {
          const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
          const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c + 1));
          const __m128i pair = _mm_set1_epi32(static_cast<int>(
              (static_cast<std::uint32_t>(static_cast<std::uint16_t>(b[c + 1])) << 16) |
              static_cast<std::uint16_t>(b[c])));
          low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(left, right), pair));
          high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(left, right), pair));
        }
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k), low);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + k + 4), high);
    }
  }
  for (; k < count; ++k) out[k] = block_dot_sse2(block, width, height, picture + k, stride);
}
#endif

// The row of products, with SSE2 where the target has it. `readable` and
// the room in `out` as for block_dot_row_sse2.
inline void block_dot_row(const std::int16_t* block, int width, int height,
                          const std::int16_t* picture, std::ptrdiff_t stride, int count,
                          std::ptrdiff_t readable, std::int32_t* out) {
#if QLN_BLOCK_DOT_SSE2
  if (simd_enabled()) {
    block_dot_row_sse2(block, width, height, picture, stride, count, readable, out);
    return;
  }
#endif
  (void)readable;
  block_dot_row_portable(block, width, height, picture, stride, count, out);
}

}  // namespace qln
