// AVX2 ranges of the fast iterations: sixteen domain samples mapped to a register, whole columns at
// a time.
#include "decoder/fast_ranges_avx2.h"

#include "kernels/byte_transpose.h"

#if QLN_FAST_RANGES_AVX2
#include <immintrin.h>
#endif

namespace qln {

#if QLN_FAST_RANGES_AVX2
namespace {

#define QLN_AVX2 __attribute__((target("avx2")))

// Sixteen pixels of a domain column in 16-bit lanes, before the saturation:
// the 2 x 2 means of rows 0..31 of lines a and b through the integer map,
// the arithmetic shift being the floor, as the SSE2 lanes compute them.
QLN_AVX2 inline __m256i map_sixteen(const std::uint8_t* a, const std::uint8_t* b, __m256i scale16,
                                    __m256i bias) {
  const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
  const __m256i rows_a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
  const __m256i rows_b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
  const __m256i pairs_a =
      _mm256_add_epi16(_mm256_and_si256(rows_a, low_bytes), _mm256_srli_epi16(rows_a, 8));
  const __m256i pairs_b =
      _mm256_add_epi16(_mm256_and_si256(rows_b, low_bytes), _mm256_srli_epi16(rows_b, 8));
  const __m256i sample = _mm256_srli_epi16(_mm256_add_epi16(pairs_a, pairs_b), 2);
  return _mm256_srai_epi16(_mm256_add_epi16(_mm256_mullo_epi16(sample, scale16), bias), 4);
}

// The n pixels (a multiple of 16) of one domain column, lines a and b from
// the domain's top row, into out[p], or out[n - 1 - p] when `reversed`.
QLN_AVX2 inline void map_column(const std::uint8_t* a, const std::uint8_t* b, int n,
                                __m256i scale16, __m256i bias, bool reversed, std::uint8_t* out) {
  // Bytes in reverse order within each 16-byte half.
  const __m256i reverse_halves =
      _mm256_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10,
                       9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  int p = 0;
  for (; p + 32 <= n; p += 32) {
    // The pack interleaves the two halves' quarters: put them back in order.
    __m256i mapped = _mm256_permute4x64_epi64(
        _mm256_packus_epi16(map_sixteen(a + 2 * p, b + 2 * p, scale16, bias),
                            map_sixteen(a + 2 * p + 32, b + 2 * p + 32, scale16, bias)),
        _MM_SHUFFLE(3, 1, 2, 0));
    if (reversed) {
      mapped = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(mapped, reverse_halves),
                                        _MM_SHUFFLE(1, 0, 3, 2));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n - p - 32), mapped);
    } else {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + p), mapped);
    }
  }
  if (p < n) {
    const __m256i lanes = map_sixteen(a + 2 * p, b + 2 * p, scale16, bias);
    __m128i mapped =
        _mm_packus_epi16(_mm256_castsi256_si128(lanes), _mm256_extracti128_si256(lanes, 1));
    if (reversed) {
      mapped = _mm_shuffle_epi8(mapped, _mm256_castsi256_si128(reverse_halves));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - p - 16), mapped);
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p), mapped);
    }
  }
}

}  // namespace

bool fast_ranges_avx2_available() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have && simd_enabled();
}

QLN_AVX2 void apply_range_avx2(int n, int row, int column, int domain_row, int domain_column,
                               int scale16, int bias, Orientation place, const GrayPlane& current,
                               GrayPlane& next, std::uint8_t* tile_rows) {
  const __m256i scale_lanes = _mm256_set1_epi16(static_cast<short>(scale16));
  const __m256i bias_lanes = _mm256_set1_epi16(static_cast<short>(bias));
  const auto domain_line = [&](int line) {
    return current.line(domain_column + line) + domain_row;
  };
  if (!place.transposed) {
    // Each domain column fills one range column, in place.
    for (int q = 0; q < n; ++q) {
      const int x = column + (place.columns_reversed ? n - 1 - q : q);
      map_column(domain_line(2 * q), domain_line(2 * q + 1), n, scale_lanes, bias_lanes,
                 place.rows_reversed, next.line(x) + row);
    }
    return;
  }
  // Transposed, each domain column fills one range row: eight columns at a
  // time are mapped and turned in 8 x 8 tiles.
  const auto line_of = [&](int p) { return column + (place.rows_reversed ? n - 1 - p : p); };
  for (int q = 0; q < n; q += 8) {
    for (int k = 0; k < 8; ++k) {
      map_column(domain_line(2 * (q + k)), domain_line(2 * (q + k) + 1), n, scale_lanes, bias_lanes,
                 false, tile_rows + k * n);
    }
    // Tile rows in the order of the range rows they become.
    const int first_row = row + (place.columns_reversed ? n - 8 - q : q);
    const std::uint8_t* from[8];
    for (int k = 0; k < 8; ++k) from[k] = tile_rows + (place.columns_reversed ? 7 - k : k) * n;
    for (int p = 0; p < n; p += 8) {
      std::uint8_t* to[8];
      for (int j = 0; j < 8; ++j) to[j] = next.line(line_of(p + j)) + first_row;
      transpose_8x8_sse2(from, to);
      for (const std::uint8_t*& line : from) line += 8;
    }
  }
}

#undef QLN_AVX2

#else

bool fast_ranges_avx2_available() { return false; }

#endif

}  // namespace qln
