// Exact inner products of int16 vectors: a portable and an SSE2 version with one result.
#pragma once

#include <cstdint>

#include "kernels/simd.h"

#if QLN_HAVE_SSE2
#include <emmintrin.h>
#define QLN_DOT_PRODUCT_SSE2 1
#else
#define QLN_DOT_PRODUCT_SSE2 0
#endif

namespace qln {

// Sum of a[i] * b[i] for i < count, exact for every int16 value: each
// product fits 31 bits ((-2^15)^2 = 2^30) and the total, below 2^61, is
// kept in 64 bits.
inline std::int64_t dot_product_portable(const std::int16_t* a, const std::int16_t* b, int count) {
  std::int64_t total = 0;
  for (int i = 0; i < count; ++i) total += static_cast<std::int32_t>(a[i]) * b[i];
  return total;
}

#if QLN_DOT_PRODUCT_SSE2
namespace dot_product_detail {

// A pair of products (one 32-bit lane of _mm_madd_epi16) lies in
// [-2^31 + 2^16, 2^31]: only 2 * (-2^15)^2 = 2^31 leaves the signed range,
// and it wraps to -2^31. Adding kLift in 32 bits turns every pair into its
// exact value plus kLift as an unsigned number below 2^32, which widens to
// 64 bits without a sign.
constexpr std::uint32_t kLift = (std::uint32_t{1} << 31) - (std::uint32_t{1} << 16);

inline __m128i load8(const std::int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Adds the four lifted pairs of the products of eight values of a and b to
// the two 64-bit lanes of total.
inline __m128i add_products(__m128i total, const std::int16_t* a, const std::int16_t* b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lifted =
      _mm_add_epi32(_mm_madd_epi16(load8(a), load8(b)), _mm_set1_epi32(static_cast<int>(kLift)));
  total = _mm_add_epi64(total, _mm_unpacklo_epi32(lifted, zero));
  return _mm_add_epi64(total, _mm_unpackhi_epi32(lifted, zero));
}

}  // namespace dot_product_detail

// The same sum, eight products at a time; the last count % 8 as the portable
// version sums them.
inline std::int64_t dot_product_sse2(const std::int16_t* a, const std::int16_t* b, int count) {
  using dot_product_detail::add_products;
  __m128i total0 = _mm_setzero_si128();
  __m128i total1 = _mm_setzero_si128();
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    total0 = add_products(total0, a + i, b + i);
    total1 = add_products(total1, a + i + 8, b + i + 8);
  }
  if (i + 8 <= count) {
    total0 = add_products(total0, a + i, b + i);
    i += 8;
  }
  const __m128i total = _mm_add_epi64(total0, total1);
  std::uint64_t lanes[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), total);
  // Every lane sum is below 2^61 and the lifts i / 2 * kLift below 2^62:
  // the difference modulo 2^64 is the exact sum of the pairs.
  const std::uint64_t lifts = static_cast<std::uint64_t>(i / 2) * dot_product_detail::kLift;
  const std::int64_t pairs = static_cast<std::int64_t>(lanes[0] + lanes[1] - lifts);
  return pairs + dot_product_portable(a + i, b + i, count - i);
}
#endif

// The exact sum, with SSE2 where the target has it and it is on.
inline std::int64_t dot_product(const std::int16_t* a, const std::int16_t* b, int count) {
#if QLN_DOT_PRODUCT_SSE2
  if (simd_enabled()) return dot_product_sse2(a, b, count);
#endif
  return dot_product_portable(a, b, count);
}

}  // namespace qln
