// The fast search's orientations: the combined code of every pair of
// orientations as a table, and a block turned into the position of a code.
// A domain is stored once, turned by its own orientation, and a range turned
// by its own: in those positions they pair as the combined code pairs them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "encoder/search_tables.h"
#include "kernels/orientation.h"
#include "kernels/simd.h"

#if QLN_HAVE_SSE2
#include <emmintrin.h>
#endif

namespace qln::fast {

// combine_orientation for every (h, l), so that the walk never calls out.
struct OrientationTable {
  std::uint8_t t[8][8];
};

constexpr OrientationTable combined_orientations() {
  OrientationTable table{};
  for (int h = 0; h < 8; ++h) {
    for (int l = 0; l < 8; ++l) {
      table.t[h][l] = static_cast<std::uint8_t>(combine_orientation(h, l));
    }
  }
  return table;
}

inline constexpr OrientationTable kCombined = combined_orientations();

// Copies `count` samples, or the same samples last to first.
template <typename Sample>
inline void copy_line(const Sample* line, int count, bool backward, std::int16_t* out) {
  if (!backward) {
    for (int x = 0; x < count; ++x) out[x] = line[x];
    return;
  }
  const Sample* last = line + count - 1;
  for (int x = 0; x < count; ++x) out[x] = last[-x];
}

// The rest of a copy_line whose first `done` samples out are made.
template <typename Sample>
inline void copy_line_from(const Sample* line, int count, bool backward, int done,
                           std::int16_t* out) {
  if (done == count) return;
  if (!backward) {
    copy_line(line + done, count - done, false, out + done);
  } else {
    copy_line(line, count - done, true, out + done);
  }
}

#if QLN_HAVE_SSE2
// Eight 16-bit lanes last to first.
inline __m128i reversed8(__m128i v) {
  v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)),
                             _MM_SHUFFLE(2, 3, 0, 1));
}

inline void store8(std::int16_t* to, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
}
#endif

// copy_line of pixels, sixteen or eight at a time where it can.
inline void widen_line(const std::uint8_t* line, int count, bool backward, std::int16_t* out) {
  int x = 0;
#if QLN_HAVE_SSE2
  if (simd_enabled()) {
    const __m128i zero = _mm_setzero_si128();
    // Forwards out[x + k] = line[x + k]; backwards out[x + k] = line[count - 1 - x - k],
    // so a group of out is the group of line ending at count - x, reversed.
    for (; x + 16 <= count; x += 16) {
      const __m128i v = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(backward ? line + count - 16 - x : line + x));
      const __m128i low = _mm_unpacklo_epi8(v, zero);
      const __m128i high = _mm_unpackhi_epi8(v, zero);
      store8(out + x, backward ? reversed8(high) : low);
      store8(out + x + 8, backward ? reversed8(low) : high);
    }
    if (x + 8 <= count) {
      const __m128i v = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(
                                              backward ? line + count - 8 - x : line + x)),
                                          zero);
      store8(out + x, backward ? reversed8(v) : v);
      x += 8;
    }
  }
#endif
  copy_line_from(line, count, backward, x, out);
}

// copy_line of int16 samples, eight at a time where it can.
inline void copy_samples(const std::int16_t* line, int count, bool backward, std::int16_t* out) {
  int x = 0;
#if QLN_HAVE_SSE2
  if (simd_enabled()) {
    for (; x + 8 <= count; x += 8) {
      const __m128i v = _mm_loadu_si128(
          reinterpret_cast<const __m128i*>(backward ? line + count - 8 - x : line + x));
      store8(out + x, backward ? reversed8(v) : v);
    }
  }
#endif
  copy_line_from(line, count, backward, x, out);
}

// rows[p * side + q] = columns[q * column_stride + p]: a block held column
// by column, copied row by row in 8 x 8 tiles turned in registers (side a
// multiple of 8), or one sample at a time.
inline void transpose_samples(const std::int16_t* columns, std::ptrdiff_t column_stride, int side,
                              std::int16_t* rows) {
#if QLN_HAVE_SSE2
  if (simd_enabled() && side % 8 == 0) {
    for (int q = 0; q < side; q += 8) {
      for (int p = 0; p < side; p += 8) {
        // Lane i of t[k] is column q + k, row p + i; the unpacks turn the
        // tile so that lane k of r[i] is row p + i, column q + k.
        __m128i t[8];
        for (int k = 0; k < 8; ++k) {
          t[k] = _mm_loadu_si128(
              reinterpret_cast<const __m128i*>(columns + (q + k) * column_stride + p));
        }
        const __m128i a0 = _mm_unpacklo_epi16(t[0], t[1]), a1 = _mm_unpackhi_epi16(t[0], t[1]);
        const __m128i a2 = _mm_unpacklo_epi16(t[2], t[3]), a3 = _mm_unpackhi_epi16(t[2], t[3]);
        const __m128i a4 = _mm_unpacklo_epi16(t[4], t[5]), a5 = _mm_unpackhi_epi16(t[4], t[5]);
        const __m128i a6 = _mm_unpacklo_epi16(t[6], t[7]), a7 = _mm_unpackhi_epi16(t[6], t[7]);
        const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
        const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
        const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
        const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
        const __m128i r[8] = {_mm_unpacklo_epi64(b0, b4), _mm_unpackhi_epi64(b0, b4),
                              _mm_unpacklo_epi64(b1, b5), _mm_unpackhi_epi64(b1, b5),
                              _mm_unpacklo_epi64(b2, b6), _mm_unpackhi_epi64(b2, b6),
                              _mm_unpacklo_epi64(b3, b7), _mm_unpackhi_epi64(b3, b7)};
        for (int i = 0; i < 8; ++i)
          store8(rows + static_cast<std::ptrdiff_t>(p + i) * side + q, r[i]);
      }
    }
    return;
  }
#endif
  for (int q = 0; q < side; ++q) {
    for (int p = 0; p < side; ++p) {
      rows[static_cast<std::ptrdiff_t>(p) * side + q] = columns[q * column_stride + p];
    }
  }
}

// out[Y * side + X] = B(f_h(Y, X)) for a block B whose element (row p,
// column q) is columns[q * column_stride + p]. Row Y of the result is one row
// or one column of the block, read forwards or backwards: a column where it
// lies, a row in `rows`, which the orientations that read rows need to hold
// the block transposed (element (p, q) at rows[p * side + q]).
inline void turn_block(int h, int side, const std::int16_t* columns, std::ptrdiff_t column_stride,
                       std::int16_t* rows, std::int16_t* out) {
  // Transposed, row Y of the result is block column Y (m - Y when the
  // columns are reversed) read along its rows, backwards when the rows are
  // reversed; otherwise block row Y (m - Y when the rows are reversed) read
  // along its columns, backwards when the columns are.
  const Orientation o = orientation_of(h);
  const bool from_column = o.transposed;
  const bool mirrored = o.transposed ? o.columns_reversed : o.rows_reversed;
  const bool backward = o.transposed ? o.rows_reversed : o.columns_reversed;
  const int m = side - 1;
  if (!from_column) transpose_samples(columns, column_stride, side, rows);
  for (int y = 0; y < side; ++y) {
    const int line = mirrored ? m - y : y;
    const std::int16_t* from = from_column ? columns + line * column_stride
                                           : rows + static_cast<std::ptrdiff_t>(line) * side;
    copy_samples(from, side, backward, out + static_cast<std::ptrdiff_t>(y) * side);
  }
}

}  // namespace qln::fast
