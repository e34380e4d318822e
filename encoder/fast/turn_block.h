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
  if (x == count) return;
  if (!backward) {
    copy_line(line + x, count - x, false, out + x);
  } else {
    copy_line(line, count - x, true, out + x);
  }
}

// out[Y * side + X] = B(f_h(Y, X)) for a block B whose element (row p,
// column q) is columns[q * column_stride + p]. Row Y of the result is one row
// or one column of the block, read forwards or backwards. When `rows` is
// given it holds the block transposed (element (p, q) at rows[p * side + q]),
// so that rows are read as contiguously as columns.
template <typename Sample>
void turn_block(int h, int side, const Sample* columns, std::ptrdiff_t column_stride,
                const std::int16_t* rows, std::int16_t* out) {
  // Transposed, row Y of the result is block column Y (m - Y when the
  // columns are reversed) read along its rows, backwards when the rows are
  // reversed; otherwise block row Y (m - Y when the rows are reversed) read
  // along its columns, backwards when the columns are.
  const Orientation o = orientation_of(h);
  const bool from_column = o.transposed;
  const bool mirrored = o.transposed ? o.columns_reversed : o.rows_reversed;
  const bool backward = o.transposed ? o.rows_reversed : o.columns_reversed;
  const int m = side - 1;
  for (int y = 0; y < side; ++y) {
    const int line = mirrored ? m - y : y;
    std::int16_t* row = out + static_cast<std::ptrdiff_t>(y) * side;
    if (from_column) {
      copy_line(columns + line * column_stride, side, backward, row);
    } else if (rows != nullptr) {
      copy_line(rows + static_cast<std::ptrdiff_t>(line) * side, side, backward, row);
    } else {
      const Sample* first = columns + line;
      for (int x = 0; x < side; ++x) {
        row[x] = first[(backward ? m - x : x) * column_stride];
      }
    }
  }
}

}  // namespace qln::fast
