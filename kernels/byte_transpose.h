// Transposing 8 x 8 tiles of bytes, between picture rows and the column lines of the core's planes.
#pragma once

#include <cstdint>

#include "kernels/simd.h"

#if QLN_HAVE_SSE2
#include <emmintrin.h>
#define QLN_BYTE_TRANSPOSE_SSE2 1
#else
#define QLN_BYTE_TRANSPOSE_SSE2 0
#endif

namespace qln {

#if QLN_BYTE_TRANSPOSE_SSE2
// Row i of the tile in the low 8 bytes of rows[i]; column j of the tile
// comes back as the low (j even) or high (j odd) 8 bytes of columns[j / 2].
inline void transpose_8x8(const __m128i rows[8], __m128i columns[4]) {
  // Pairs of rows interleaved byte by byte, then 16-bit pairs, then 32-bit.
  const __m128i r01 = _mm_unpacklo_epi8(rows[0], rows[1]);
  const __m128i r23 = _mm_unpacklo_epi8(rows[2], rows[3]);
  const __m128i r45 = _mm_unpacklo_epi8(rows[4], rows[5]);
  const __m128i r67 = _mm_unpacklo_epi8(rows[6], rows[7]);
  const __m128i low03 = _mm_unpacklo_epi16(r01, r23);   // columns 0-3 of rows 0-3
  const __m128i high03 = _mm_unpackhi_epi16(r01, r23);  // columns 4-7 of rows 0-3
  const __m128i low47 = _mm_unpacklo_epi16(r45, r67);
  const __m128i high47 = _mm_unpackhi_epi16(r45, r67);
  columns[0] = _mm_unpacklo_epi32(low03, low47);
  columns[1] = _mm_unpackhi_epi32(low03, low47);
  columns[2] = _mm_unpacklo_epi32(high03, high47);
  columns[3] = _mm_unpackhi_epi32(high03, high47);
}

// Stores column j of a tile turned by transpose_8x8 at `to`.
inline void store_turned_column(const __m128i columns[4], int j, std::uint8_t* to) {
  const __m128i pair = columns[j / 2];
  _mm_storel_epi64(reinterpret_cast<__m128i*>(to),
                   (j & 1) != 0 ? _mm_unpackhi_epi64(pair, pair) : pair);
}
#endif

// Byte j of from[i] goes to byte i of to[j], for i, j = 0..7. Each pointer
// addresses 8 bytes; the tiles must not overlap.
inline void transpose_8x8_portable(const std::uint8_t* const from[8], std::uint8_t* const to[8]) {
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) to[j][i] = from[i][j];
}

#if QLN_BYTE_TRANSPOSE_SSE2
inline void transpose_8x8_sse2(const std::uint8_t* const from[8], std::uint8_t* const to[8]) {
  __m128i rows[8];
  for (int i = 0; i < 8; ++i) rows[i] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from[i]));
  __m128i columns[4];
  transpose_8x8(rows, columns);
  for (int j = 0; j < 8; ++j) store_turned_column(columns, j, to[j]);
}
#endif

// The same, with SSE2 where the target has it and it is on.
inline void transpose_8x8(const std::uint8_t* const from[8], std::uint8_t* const to[8]) {
#if QLN_BYTE_TRANSPOSE_SSE2
  if (simd_enabled()) {
    transpose_8x8_sse2(from, to);
    return;
  }
#endif
  transpose_8x8_portable(from, to);
}

}  // namespace qln
