// Transposing 8 x 8 tiles of bytes, between the decoder's column lines and picture rows.
#pragma once

#include <cstdint>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

namespace qln {

// Byte j of from[i] goes to byte i of to[j], for i, j = 0..7. Each pointer
// addresses 8 bytes; the tiles must not overlap.
inline void transpose_8x8(const std::uint8_t* const from[8], std::uint8_t* const to[8]) {
#if defined(__SSE2__) || defined(_M_X64)
  const auto load = [&](int i) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from[i]));
  };
  // Pairs of rows interleaved byte by byte, then 16-bit pairs, then 32-bit.
  const __m128i r01 = _mm_unpacklo_epi8(load(0), load(1));
  const __m128i r23 = _mm_unpacklo_epi8(load(2), load(3));
  const __m128i r45 = _mm_unpacklo_epi8(load(4), load(5));
  const __m128i r67 = _mm_unpacklo_epi8(load(6), load(7));
  const __m128i low03 = _mm_unpacklo_epi16(r01, r23);   // columns 0-3 of rows 0-3
  const __m128i high03 = _mm_unpackhi_epi16(r01, r23);  // columns 4-7 of rows 0-3
  const __m128i low47 = _mm_unpacklo_epi16(r45, r67);
  const __m128i high47 = _mm_unpackhi_epi16(r45, r67);
  const __m128i columns[4] = {_mm_unpacklo_epi32(low03, low47), _mm_unpackhi_epi32(low03, low47),
                              _mm_unpacklo_epi32(high03, high47),
                              _mm_unpackhi_epi32(high03, high47)};
  for (int k = 0; k < 4; ++k) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to[2 * k]), columns[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to[2 * k + 1]),
                     _mm_unpackhi_epi64(columns[k], columns[k]));
  }
#else
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 8; ++j) to[j][i] = from[i][j];
#endif
}

}  // namespace qln
