// The format-2 iterations and edge filter, fast: leaf maps laid out once, rows of pixels at a time.
#include "decoder/fast_stream2.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kernels/byte_transpose.h"
#include "kernels/simd.h"

#if QLN_HAVE_SSE2
#include <emmintrin.h>
#define QLN_STREAM2_SSE2 1
#else
#define QLN_STREAM2_SSE2 0
#endif

namespace qln {
namespace {

// One leaf's map on the grid. A pixel of block row j, column i is read from
// row j of the source (row H'-1-j when the rows are reversed), at column i
// (W'-1-i when the columns are); the source is the half-size picture, or its
// transpose when the map turns the domain, where the domain's columns are
// rows. The map itself is v = dc + ((scale * d + bias) >> scale_bits), with
// the bias taken from the domain's sum at each iteration: since the block's
// pixel count 2^L divides scale * d * 2^L,
//   (scale * (d * 2^L - sum) + 2^(L + b - 1)) >> (L + b)
//     = (scale * d + ((2^(L + b - 1) - scale * sum) >> L)) >> b,
// and scale * d + bias stays within 16 bits for |scale| <= 64.
// Kept small, as there is one for every leaf: a picture has at most
// 4096 x 8 pixels a side, a block 64 x 8.
struct LeafMap {
  std::uint32_t target = 0;  // the block's top-left pixel
  std::uint32_t source = 0;  // the first source row's first pixel
  std::uint32_t domain = 0;  // the domain's top-left in the half-size picture
  std::int32_t source_step = 0;
  std::int16_t columns = 0, rows = 0;  // the block's pixels inside the picture
  std::int16_t width = 0, height = 0;  // the whole block
  std::int16_t domain_width = 0, domain_height = 0;
  std::int16_t dc = 0, scale = 0;
  std::int16_t rise_x = 0, rise_y = 0;  // a flat leaf's gradient (flag bit 3)
  std::int8_t area_log2 = 0;
  bool turned = false, columns_reversed = false, rows_reversed = false;
};

std::uint8_t clamp_grey(int v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Sum of a w x h window of rows `stride` apart.
std::int64_t window_sum_portable(const std::uint8_t* at, int w, int h, std::ptrdiff_t stride) {
  std::int64_t sum = 0;
  for (int j = 0; j < h; ++j) {
    const std::uint8_t* row = at + j * stride;
    for (int i = 0; i < w; ++i) sum += row[i];
  }
  return sum;
}

// The first n pixels of `rows` block rows, `out_step` apart: pixel i of row
// j from pixel i (or width - 1 - i) of source row j (or height - 1 - j).
void map_rows_portable(const std::uint8_t* source, std::ptrdiff_t source_step, int rows, int n,
                       int width, int height, bool rows_reversed, bool reversed, int scale,
                       int bias, int dc, int shift, std::uint8_t* out, std::ptrdiff_t out_step) {
  for (int j = 0; j < rows; ++j, out += out_step) {
    const std::uint8_t* row = source + (rows_reversed ? height - 1 - j : j) * source_step;
    for (int i = 0; i < n; ++i) {
      const int d = row[reversed ? width - 1 - i : i];
      out[i] = clamp_grey(dc + ((scale * d + bias) >> shift));
    }
  }
}

// A gradient's ramps along a block side of 2^side_log2 pixels, n of them.
void ramps_of(int rise, int side_log2, int n, std::int16_t* out) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(gradient_ramp(rise, i, side_log2));
}

// The largest block side on the finest grid.
constexpr int kWidestBlock = (1 << kLargestBlockLog2) * 8;

// A flat leaf with a gradient: its mean plus the ramps across and down.
// Written once for all iterations, as flat leaves are.
void fill_plane(std::uint8_t* at, std::ptrdiff_t step, int rows, int n, int width, int height,
                int dc, int rise_x, int rise_y) {
  std::int16_t across[kWidestBlock];
  ramps_of(rise_x, floor_log2_of(static_cast<unsigned>(width)), n, across);
  const int height_log2 = floor_log2_of(static_cast<unsigned>(height));
  for (int j = 0; j < rows; ++j, at += step) {
    const int level = dc + gradient_ramp(rise_y, j, height_log2);
    for (int i = 0; i < n; ++i) at[i] = clamp_grey(level + across[i]);
  }
}

// The half-size picture: each pixel the rounded mean of a 2 x 2 square.
void shrink_portable(const PaddedPicture2& p, std::uint8_t* half) {
  const int hw = p.width / 2, hh = p.height / 2;
  for (int y = 0; y < hh; ++y) {
    const std::uint8_t* a = p.pixels.data() + static_cast<std::size_t>(2 * y) * p.width;
    const std::uint8_t* b = a + p.width;
    std::uint8_t* out = half + static_cast<std::size_t>(y) * hw;
    for (int x = 0; x < hw; ++x) {
      out[x] =
          static_cast<std::uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
  }
}

// Row x of `turned` (height bytes) is column x of the w x h picture `from`.
void transpose_portable(const std::uint8_t* from, int w, int h, std::uint8_t* turned) {
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      turned[static_cast<std::size_t>(x) * h + y] = from[static_cast<std::size_t>(y) * w + x];
  }
}

#if QLN_STREAM2_SSE2
// The sum by sums of absolute differences from 0: two rows to a register
// for widths 4 and 8. At most 255 x 512 x 512 on the finest grid: 32 bits.
std::int64_t window_sum_sse2(const std::uint8_t* at, int w, int h, std::ptrdiff_t stride) {
  if (w == 2 && h <= 4) {
    std::uint8_t rows[8] = {};
    for (int j = 0; j < h; ++j) std::memcpy(rows + 2 * j, at + j * stride, 2);
    const __m128i sad =
        _mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(rows)), _mm_setzero_si128());
    return _mm_cvtsi128_si32(sad);
  }
  if (w < 4 || (w < 16 && h % 2 != 0)) return window_sum_portable(at, w, h, stride);
  const __m128i zero = _mm_setzero_si128();
  __m128i total = zero;
  if (w == 4) {
    for (int j = 0; j < h; j += 2, at += 2 * stride) {
      std::int32_t a, b;
      std::memcpy(&a, at, sizeof a);
      std::memcpy(&b, at + stride, sizeof b);
      total = _mm_add_epi64(
          total,
          _mm_sad_epu8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b)), zero));
    }
  } else if (w == 8) {
    for (int j = 0; j < h; j += 2, at += 2 * stride) {
      const __m128i pair =
          _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)),
                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + stride)));
      total = _mm_add_epi64(total, _mm_sad_epu8(pair, zero));
    }
  } else {
    for (int j = 0; j < h; ++j, at += stride) {
      for (int i = 0; i < w; i += 16) {
        total = _mm_add_epi64(
            total, _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + i)), zero));
      }
    }
  }
  total = _mm_add_epi64(total, _mm_unpackhi_epi64(total, total));
  return _mm_cvtsi128_si32(total);
}

// The eight 16-bit lanes in reverse order.
inline __m128i reverse_eight(__m128i v) {
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
  v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
  return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
}

// A map's constants in 16-bit lanes.
struct MapLanes {
  __m128i scale, bias, level, shift;
  MapLanes(int q, int b, int dc, int s)
      : scale(_mm_set1_epi16(static_cast<short>(q))),
        bias(_mm_set1_epi16(static_cast<short>(b))),
        level(_mm_set1_epi16(static_cast<short>(dc))),
        shift(_mm_cvtsi32_si128(s)) {}
  __m128i operator()(__m128i d) const {
    return _mm_add_epi16(_mm_sra_epi16(_mm_add_epi16(_mm_mullo_epi16(d, scale), bias), shift),
                         level);
  }
};

// Sixteen pixels of a row mapped: read from `from` (its sixteen pixels in
// reverse order when `reversed`), written to `out`.
inline void map_sixteen(const std::uint8_t* from, bool reversed, const MapLanes& map,
                        std::uint8_t* out) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
  __m128i first = _mm_unpacklo_epi8(d, zero), second = _mm_unpackhi_epi8(d, zero);
  if (reversed) {
    const __m128i low = first;
    first = reverse_eight(second);
    second = reverse_eight(low);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(map(first), map(second)));
}

// Every row of a mapped leaf, the constants of its map set once.
void map_rows_sse2(const std::uint8_t* source, std::ptrdiff_t source_step, int rows, int n,
                   int width, int height, bool rows_reversed, bool reversed, int scale, int bias,
                   int dc, int shift, std::uint8_t* out, std::ptrdiff_t out_step) {
  const __m128i zero = _mm_setzero_si128();
  const MapLanes map(scale, bias, dc, shift);
  for (int j = 0; j < rows; ++j, out += out_step) {
    const std::uint8_t* row = source + (rows_reversed ? height - 1 - j : j) * source_step;
    int i = 0;
    for (; i + 16 <= n; i += 16) {
      map_sixteen(reversed ? row + width - 16 - i : row + i, reversed, map, out + i);
    }
    for (; i + 8 <= n; i += 8) {
      const std::uint8_t* from = reversed ? row + width - 8 - i : row + i;
      __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from)), zero);
      if (reversed) d = reverse_eight(d);
      const __m128i v = map(d);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v, v));
    }
    if (i + 4 <= n) {
      std::int32_t four;
      std::memcpy(&four, reversed ? row + width - 4 - i : row + i, sizeof four);
      __m128i d = _mm_unpacklo_epi8(_mm_cvtsi32_si128(four), zero);
      if (reversed) d = _mm_shufflelo_epi16(d, _MM_SHUFFLE(0, 1, 2, 3));
      const __m128i v = map(d);
      four = _mm_cvtsi128_si32(_mm_packus_epi16(v, v));
      std::memcpy(out + i, &four, sizeof four);
      i += 4;
    }
    for (; i < n; ++i) {
      const int d = row[reversed ? width - 1 - i : i];
      out[i] = clamp_grey(dc + ((scale * d + bias) >> shift));
    }
  }
}

// Whole rows of a block W pixels wide, W a multiple of 8; 16 at a time.
template <int W>
void wide_rows_sse2(const std::uint8_t* source, std::ptrdiff_t source_step, int rows, int height,
                    bool rows_reversed, bool reversed, const MapLanes& map, std::uint8_t* out,
                    std::ptrdiff_t out_step) {
  const __m128i zero = _mm_setzero_si128();
  for (int j = 0; j < rows; ++j, out += out_step) {
    const std::uint8_t* row = source + (rows_reversed ? height - 1 - j : j) * source_step;
    if (W == 8) {
      __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)), zero);
      if (reversed) d = reverse_eight(d);
      const __m128i v = map(d);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(v, v));
      continue;
    }
    for (int i = 0; i < W; i += 16) {
      map_sixteen(reversed ? row + W - 16 - i : row + i, reversed, map, out + i);
    }
  }
}

// Whole rows of a block 4 pixels wide and an even number high, two rows to a register.
void four_rows_sse2(const std::uint8_t* source, std::ptrdiff_t source_step, int rows, int height,
                    bool rows_reversed, bool reversed, const MapLanes& map, std::uint8_t* out,
                    std::ptrdiff_t out_step) {
  const __m128i zero = _mm_setzero_si128();
  const std::ptrdiff_t next = rows_reversed ? -source_step : source_step;
  for (int j = 0; j < rows; j += 2, out += 2 * out_step) {
    const std::uint8_t* row = source + (rows_reversed ? height - 1 - j : j) * source_step;
    std::int32_t a, b;
    std::memcpy(&a, row, sizeof a);
    std::memcpy(&b, row + next, sizeof b);
    __m128i d =
        _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(a), _mm_cvtsi32_si128(b)), zero);
    if (reversed) {
      d = _mm_shufflehi_epi16(_mm_shufflelo_epi16(d, _MM_SHUFFLE(0, 1, 2, 3)),
                              _MM_SHUFFLE(0, 1, 2, 3));
    }
    const __m128i v = map(d);
    const __m128i bytes = _mm_packus_epi16(v, v);
    a = _mm_cvtsi128_si32(bytes);
    b = _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4));
    std::memcpy(out, &a, sizeof a);
    std::memcpy(out + out_step, &b, sizeof b);
  }
}

// Whole rows of a block 2 pixels wide and at most 4 high, in one register.
void two_rows_sse2(const std::uint8_t* source, std::ptrdiff_t source_step, int rows, int height,
                   bool rows_reversed, bool reversed, const MapLanes& map, std::uint8_t* out,
                   std::ptrdiff_t out_step) {
  std::uint8_t pairs[8] = {};
  for (int j = 0; j < rows; ++j) {
    std::memcpy(pairs + 2 * j, source + (rows_reversed ? height - 1 - j : j) * source_step, 2);
  }
  __m128i d = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(pairs)),
                                _mm_setzero_si128());
  if (reversed) {
    d = _mm_shufflehi_epi16(_mm_shufflelo_epi16(d, _MM_SHUFFLE(2, 3, 0, 1)),
                            _MM_SHUFFLE(2, 3, 0, 1));
  }
  const __m128i v = map(d);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(pairs), _mm_packus_epi16(v, v));
  for (int j = 0; j < rows; ++j) std::memcpy(out + j * out_step, pairs + 2 * j, 2);
}

// A mapped leaf: whole blocks of the common widths by the kernels above,
// others (and blocks cut by the picture's edge) by map_rows_sse2.
void map_leaf_sse2(const std::uint8_t* source, std::ptrdiff_t source_step, int rows, int n,
                   int width, int height, bool rows_reversed, bool reversed, int scale, int bias,
                   int dc, int shift, std::uint8_t* out, std::ptrdiff_t out_step) {
  if (n == width) {
    const MapLanes map(scale, bias, dc, shift);
    switch (width) {
      case 2:
        if (rows <= 4) {
          two_rows_sse2(source, source_step, rows, height, rows_reversed, reversed, map, out,
                        out_step);
          return;
        }
        break;
      case 4:
        if (rows % 2 == 0) {
          four_rows_sse2(source, source_step, rows, height, rows_reversed, reversed, map, out,
                         out_step);
          return;
        }
        break;
      case 8:
        wide_rows_sse2<8>(source, source_step, rows, height, rows_reversed, reversed, map, out,
                          out_step);
        return;
      case 16:
        wide_rows_sse2<16>(source, source_step, rows, height, rows_reversed, reversed, map, out,
                           out_step);
        return;
      case 32:
        wide_rows_sse2<32>(source, source_step, rows, height, rows_reversed, reversed, map, out,
                           out_step);
        return;
      case 64:
        wide_rows_sse2<64>(source, source_step, rows, height, rows_reversed, reversed, map, out,
                           out_step);
        return;
      default: break;
    }
  }
  if (width < 4) {
    map_rows_portable(source, source_step, rows, n, width, height, rows_reversed, reversed, scale,
                      bias, dc, shift, out, out_step);
    return;
  }
  map_rows_sse2(source, source_step, rows, n, width, height, rows_reversed, reversed, scale, bias,
                dc, shift, out, out_step);
}

// A whole leaf W x H pixels, W and H 2 or 4, in one register: its source
// rows read once, both for the domain's sum (the same pixels, turned or
// not) and for the map; rows reversed by where they are written.
template <int W, int H>
void small_leaf_sse2(const std::uint8_t* source, std::ptrdiff_t source_step, bool rows_reversed,
                     bool reversed, int scale, int dc, int scale_bits, int area_log2,
                     std::uint8_t* out, std::ptrdiff_t out_step) {
  // Row j in bytes W * j .. W * j + W - 1.
  std::uint32_t in[4] = {};
  for (int j = 0; j < H; ++j) {
    std::uint32_t row = 0;
    std::memcpy(&row, source + j * source_step, W);
    in[W * j / 4] |= row << (8 * (W * j % 4));
  }
  const __m128i d = _mm_setr_epi32(static_cast<int>(in[0]), static_cast<int>(in[1]),
                                   static_cast<int>(in[2]), static_cast<int>(in[3]));
  const __m128i zero = _mm_setzero_si128();
  const __m128i sad = _mm_sad_epu8(d, zero);
  const std::int64_t sum = _mm_cvtsi128_si32(_mm_add_epi64(sad, _mm_unpackhi_epi64(sad, sad)));
  const std::int64_t half_unit = std::int64_t{1} << (area_log2 + scale_bits - 1);
  const int bias = static_cast<int>((half_unit - scale * sum) >> area_log2);
  const MapLanes map(scale, bias, dc, scale_bits);
  __m128i first = _mm_unpacklo_epi8(d, zero), second = _mm_unpackhi_epi8(d, zero);
  if (reversed) {
    const auto turn = [](__m128i v) {
      return W == 4 ? _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3)),
                                          _MM_SHUFFLE(0, 1, 2, 3))
                    : _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)),
                                          _MM_SHUFFLE(2, 3, 0, 1));
    };
    first = turn(first);
    second = W * H > 8 ? turn(second) : second;
  }
  const __m128i bytes = _mm_packus_epi16(map(first), W * H > 8 ? map(second) : zero);
  const std::uint32_t mapped[4] = {
      static_cast<std::uint32_t>(_mm_cvtsi128_si32(bytes)),
      static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 4))),
      static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 8))),
      static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(bytes, 12)))};
  for (int j = 0; j < H; ++j) {
    const std::uint32_t row = mapped[W * j / 4] >> (8 * (W * j % 4));
    std::memcpy(out + (rows_reversed ? H - 1 - j : j) * out_step, &row, W);
  }
}

// A whole leaf 8 pixels wide and H (2, 4 or 8) high, two rows to a
// register, its source rows read once as small_leaf_sse2 does.
template <int H>
void eight_wide_leaf_sse2(const std::uint8_t* source, std::ptrdiff_t source_step,
                          bool rows_reversed, bool reversed, int scale, int dc, int scale_bits,
                          int area_log2, std::uint8_t* out, std::ptrdiff_t out_step) {
  const __m128i zero = _mm_setzero_si128();
  __m128i pairs[H / 2];
  __m128i sad = zero;
  for (int k = 0; k < H / 2; ++k) {
    const std::uint8_t* row = source + 2 * k * source_step;
    pairs[k] =
        _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(row)),
                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + source_step)));
    sad = _mm_add_epi64(sad, _mm_sad_epu8(pairs[k], zero));
  }
  const std::int64_t sum = _mm_cvtsi128_si32(_mm_add_epi64(sad, _mm_unpackhi_epi64(sad, sad)));
  const std::int64_t half_unit = std::int64_t{1} << (area_log2 + scale_bits - 1);
  const int bias = static_cast<int>((half_unit - scale * sum) >> area_log2);
  const MapLanes map(scale, bias, dc, scale_bits);
  for (int k = 0; k < H / 2; ++k) {
    __m128i first = _mm_unpacklo_epi8(pairs[k], zero), second = _mm_unpackhi_epi8(pairs[k], zero);
    if (reversed) {
      first = reverse_eight(first);
      second = reverse_eight(second);
    }
    const __m128i bytes = _mm_packus_epi16(map(first), map(second));
    const int j = 2 * k;
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (rows_reversed ? H - 1 - j : j) * out_step),
                     bytes);
    _mm_storel_epi64(
        reinterpret_cast<__m128i*>(out + (rows_reversed ? H - 2 - j : j + 1) * out_step),
        _mm_srli_si128(bytes, 8));
  }
}

// A whole leaf of sides 2 and 4 by small_leaf_sse2, 8 wide and 2, 4 or 8
// high by eight_wide_leaf_sse2; false for others.
bool small_leaf_of_sse2(const LeafMap& m, int scale_bits, const std::uint8_t* source,
                        std::uint8_t* out, std::ptrdiff_t out_step) {
  if (m.columns != m.width || m.rows != m.height) return false;
  const auto run = [&](auto kernel) {
    kernel(source, m.source_step, m.rows_reversed, m.columns_reversed, m.scale, m.dc, scale_bits,
           m.area_log2, out, out_step);
    return true;
  };
  switch (m.width * 8 + m.height) {
    case 2 * 8 + 2: return run(small_leaf_sse2<2, 2>);
    case 2 * 8 + 4: return run(small_leaf_sse2<2, 4>);
    case 4 * 8 + 2: return run(small_leaf_sse2<4, 2>);
    case 4 * 8 + 4: return run(small_leaf_sse2<4, 4>);
    case 8 * 8 + 2: return run(eight_wide_leaf_sse2<2>);
    case 8 * 8 + 4: return run(eight_wide_leaf_sse2<4>);
    case 8 * 8 + 8: return run(eight_wide_leaf_sse2<8>);
    default: return false;
  }
}

void shrink_sse2(const PaddedPicture2& p, std::uint8_t* half) {
  const int hw = p.width / 2, hh = p.height / 2;
  const __m128i low_bytes = _mm_set1_epi16(0x00FF), two = _mm_set1_epi16(2);
  const auto pairs = [&](const std::uint8_t* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    return _mm_add_epi16(_mm_and_si128(v, low_bytes), _mm_srli_epi16(v, 8));
  };
  for (int y = 0; y < hh; ++y) {
    const std::uint8_t* a = p.pixels.data() + static_cast<std::size_t>(2 * y) * p.width;
    const std::uint8_t* b = a + p.width;
    std::uint8_t* out = half + static_cast<std::size_t>(y) * hw;
    int x = 0;
    for (; x + 16 <= hw; x += 16) {
      const __m128i first =
          _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(pairs(a + 2 * x), pairs(b + 2 * x)), two), 2);
      const __m128i second = _mm_srli_epi16(
          _mm_add_epi16(_mm_add_epi16(pairs(a + 2 * x + 16), pairs(b + 2 * x + 16)), two), 2);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(first, second));
    }
    for (; x < hw; ++x) {
      out[x] =
          static_cast<std::uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
  }
}

void transpose_sse2(const std::uint8_t* from, int w, int h, std::uint8_t* turned) {
  const int w8 = w / 8 * 8, h8 = h / 8 * 8;
  for (int y = 0; y < h8; y += 8) {
    for (int x = 0; x < w8; x += 8) {
      const std::uint8_t* rows[8];
      std::uint8_t* columns[8];
      for (int k = 0; k < 8; ++k) {
        rows[k] = from + static_cast<std::size_t>(y + k) * w + x;
        columns[k] = turned + static_cast<std::size_t>(x + k) * h + y;
      }
      transpose_8x8_sse2(rows, columns);
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = (y < h8 ? w8 : 0); x < w; ++x) {
      turned[static_cast<std::size_t>(x) * h + y] = from[static_cast<std::size_t>(y) * w + x];
    }
  }
}
#endif

std::int64_t window_sum(const std::uint8_t* at, int w, int h, std::ptrdiff_t stride) {
#if QLN_STREAM2_SSE2
  if (simd_enabled()) return window_sum_sse2(at, w, h, stride);
#endif
  return window_sum_portable(at, w, h, stride);
}

void shrink(const PaddedPicture2& p, std::uint8_t* half) {
#if QLN_STREAM2_SSE2
  if (simd_enabled()) return shrink_sse2(p, half);
#endif
  shrink_portable(p, half);
}

void transpose(const std::uint8_t* from, int w, int h, std::uint8_t* turned) {
#if QLN_STREAM2_SSE2
  if (simd_enabled()) return transpose_sse2(from, w, h, turned);
#endif
  transpose_portable(from, w, h, turned);
}

// `rows` rows of n pixels, `step` apart, set to v.
template <int N>
void fill_fixed(std::uint8_t* at, std::ptrdiff_t step, int rows, std::uint8_t v) {
  std::uint8_t line[N];
  std::memset(line, v, N);
  for (int j = 0; j < rows; ++j, at += step) std::memcpy(at, line, N);
}

void fill_rows(std::uint8_t* at, std::ptrdiff_t step, int rows, int n, std::uint8_t v) {
  switch (n) {
    case 2: return fill_fixed<2>(at, step, rows, v);
    case 4: return fill_fixed<4>(at, step, rows, v);
    case 8: return fill_fixed<8>(at, step, rows, v);
    case 16: return fill_fixed<16>(at, step, rows, v);
    default:
      for (int j = 0; j < rows; ++j, at += step) std::memset(at, v, static_cast<std::size_t>(n));
  }
}

// Copies the picture's last column and row over the padding.
void pad(PaddedPicture2* p) {
  const int w = p->picture_width, h = p->picture_height;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = p->pixels.data() + static_cast<std::size_t>(y) * p->width;
    std::memset(row + w, row[w - 1], static_cast<std::size_t>(p->width - w));
  }
  const std::uint8_t* last = p->pixels.data() + static_cast<std::size_t>(h - 1) * p->width;
  for (int y = h; y < p->height; ++y) {
    std::memcpy(p->pixels.data() + static_cast<std::size_t>(y) * p->width, last,
                static_cast<std::size_t>(p->width));
  }
}

LeafMap lay_out(const Leaf2& leaf, int k, const PaddedPicture2& p) {
  LeafMap m;
  const int half_width = p.width / 2, half_height = p.height / 2;
  const int width = (1 << leaf.w_log2) * k, height = (1 << leaf.h_log2) * k;
  const int x0 = leaf.x * k, y0 = leaf.y * k;
  m.width = static_cast<std::int16_t>(width);
  m.height = static_cast<std::int16_t>(height);
  m.columns = static_cast<std::int16_t>(std::min(x0 + width, p.picture_width) - x0);
  m.rows = static_cast<std::int16_t>(std::min(y0 + height, p.picture_height) - y0);
  m.target = static_cast<std::uint32_t>(static_cast<std::size_t>(y0) * p.width + x0);
  m.dc = static_cast<std::int16_t>(leaf.dc);
  m.scale = static_cast<std::int16_t>(leaf.scale);
  m.rise_x = static_cast<std::int16_t>(leaf.rise_x);
  m.rise_y = static_cast<std::int16_t>(leaf.rise_y);
  if (leaf.scale == 0) return m;
  m.turned = (leaf.orientation & 4) != 0;
  m.columns_reversed = (leaf.orientation & 1) != 0;
  m.rows_reversed = (leaf.orientation & 2) != 0;
  m.domain_width = m.turned ? m.height : m.width;
  m.domain_height = m.turned ? m.width : m.height;
  const std::size_t dx = static_cast<std::size_t>(leaf.domain_x) * k;
  const std::size_t dy = static_cast<std::size_t>(leaf.domain_y) * k;
  m.domain = static_cast<std::uint32_t>(dy * half_width + dx);
  m.source = m.turned ? static_cast<std::uint32_t>(dx * half_height + dy) : m.domain;
  m.source_step = m.turned ? half_height : half_width;
  m.area_log2 = static_cast<std::int8_t>(leaf.w_log2 + leaf.h_log2 +
                                         2 * floor_log2_of(static_cast<unsigned>(k)));
  return m;
}

// The kind a leaf's map is applied with (flat, or the orientation with the
// block's width and height inside the picture), from the leaf itself.
constexpr int kLeafKinds = 1 + 8 * 10 * 10;
int kind_of(const Leaf2& leaf, int k, const PaddedPicture2& p) {
  if (leaf.scale == 0) return 0;
  const int x0 = leaf.x * k, y0 = leaf.y * k;
  const int columns = std::min(x0 + (1 << leaf.w_log2) * k, p.picture_width) - x0;
  const int rows = std::min(y0 + (1 << leaf.h_log2) * k, p.picture_height) - y0;
  const int w = std::min(9, floor_log2_of(static_cast<unsigned>(columns)));
  const int h = std::min(9, floor_log2_of(static_cast<unsigned>(rows)));
  return 1 + (leaf.orientation & 7) * 100 + w * 10 + h;
}

// The first iteration's pixels of one leaf: it maps the uniform grey
// picture, where every domain is flat, and a mapped leaf gives its mean,
// dc + ((scale * 128 + bias) >> scale_bits) = dc, its bias being
// 2^(scale_bits - 1) - 128 * scale. A flat leaf writes the same pixels at
// every iteration: into `also` too when given.
void write_first(const LeafMap& m, PaddedPicture2* out, PaddedPicture2* also) {
  std::uint8_t* at = out->pixels.data() + m.target;
  if (m.rise_x == 0 && m.rise_y == 0) {
    fill_rows(at, out->width, m.rows, m.columns, static_cast<std::uint8_t>(m.dc));
    if (m.scale == 0 && also != nullptr) {
      fill_rows(also->pixels.data() + m.target, also->width, m.rows, m.columns,
                static_cast<std::uint8_t>(m.dc));
    }
    return;
  }
  fill_plane(at, out->width, m.rows, m.columns, m.width, m.height, m.dc, m.rise_x, m.rise_y);
  if (also == nullptr) return;
  for (int j = 0; j < m.rows; ++j) {
    const std::size_t row = m.target + static_cast<std::size_t>(j) * out->width;
    std::memcpy(also->pixels.data() + row, out->pixels.data() + row,
                static_cast<std::size_t>(m.columns));
  }
}

// A mapped leaf's pixels (flat leaves are written before the iterations).
void apply(const LeafMap& m, int scale_bits, const std::uint8_t* half, int half_width,
           const std::uint8_t* turned_half, PaddedPicture2* out) {
  std::uint8_t* target = out->pixels.data() + m.target;
  const std::uint8_t* source = (m.turned ? turned_half : half) + m.source;
#if QLN_STREAM2_SSE2
  if (simd_enabled() && small_leaf_of_sse2(m, scale_bits, source, target, out->width)) return;
#endif
  const std::int64_t sum = window_sum(half + m.domain, m.domain_width, m.domain_height, half_width);
  const std::int64_t half_unit = std::int64_t{1} << (m.area_log2 + scale_bits - 1);
  const int bias = static_cast<int>((half_unit - m.scale * sum) >> m.area_log2);
#if QLN_STREAM2_SSE2
  if (simd_enabled()) {
    map_leaf_sse2(source, m.source_step, m.rows, m.columns, m.width, m.height, m.rows_reversed,
                  m.columns_reversed, m.scale, bias, m.dc, scale_bits, target, out->width);
    return;
  }
#endif
  map_rows_portable(source, m.source_step, m.rows, m.columns, m.width, m.height, m.rows_reversed,
                    m.columns_reversed, m.scale, bias, m.dc, scale_bits, target, out->width);
}

// The edge filter on one row of lines across top edges: p1, p0, q0 and q1
// are rows y-2 .. y+1 as they were before the pass, n pixels long, `edge`
// marks the columns where a line lies; p0 and q0 go to rows y-1 and y of
// the picture.
struct EdgeRow {
  const std::uint8_t *p1, *p0, *q0, *q1;
  std::uint8_t *out_p0, *out_q0;
  const std::uint8_t* edge;
  int n;
};

// The filtered p0 and q0 of one line: as they were when it is not filtered.
struct FilteredPair {
  int p0, q0;
};
inline FilteredPair filter_line(int p1, int p0, int q0, int q1, int strength,
                                EdgeFilterThresholds t) {
  const int alpha = t.alpha, beta = t.beta, limit = strength + 1;
  // Without branches: whether a line is filtered follows the picture.
  const int filtered =
      (std::abs(p0 - q0) < alpha) & (std::abs(p1 - p0) < beta) & (std::abs(q1 - q0) < beta);
  const int delta =
      std::max(-limit, std::min(limit, ((q0 - p0) * 4 + (p1 - q1) + 4) >> 3)) * filtered;
  return {clamp_grey(p0 + delta), clamp_grey(q0 - delta)};
}

void filter_row_portable(const EdgeRow& r, int strength, EdgeFilterThresholds t) {
  for (int x = 0; x < r.n; ++x) {
    if (r.edge[x] == 0) continue;
    const FilteredPair f = filter_line(r.p1[x], r.p0[x], r.q0[x], r.q1[x], strength, t);
    r.out_p0[x] = static_cast<std::uint8_t>(f.p0);
    r.out_q0[x] = static_cast<std::uint8_t>(f.q0);
  }
}

#if QLN_STREAM2_SSE2
// The filter on sixteen lines side by side, lane i of each vector the
// line's p1, p0, q0, q1: the lines filtered (those `edge` marks whose
// differences are under the thresholds) and their new p0 and q0.
struct FilteredLines {
  __m128i chosen, p0, q0;
};
inline FilteredLines filter_sixteen_sse2(__m128i p1, __m128i p0, __m128i q0, __m128i q1,
                                         __m128i edge, int strength, EdgeFilterThresholds t) {
  const __m128i zero = _mm_setzero_si128();
  const auto distance = [](__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
  };
  // |a - b| < bound as (|a - b| - (bound - 1), saturated) == 0; every
  // distance of two bytes is under a bound past 255.
  const auto under = [&](__m128i d, int bound) {
    if (bound > 255) return _mm_cmpeq_epi8(zero, zero);
    return _mm_cmpeq_epi8(_mm_subs_epu8(d, _mm_set1_epi8(static_cast<char>(bound - 1))), zero);
  };
  const __m128i chosen = _mm_and_si128(
      _mm_and_si128(edge, under(distance(p0, q0), t.alpha)),
      _mm_and_si128(under(distance(p1, p0), t.beta), under(distance(q1, q0), t.beta)));
  const __m128i limit = _mm_set1_epi16(static_cast<short>(strength + 1));
  const __m128i low_limit = _mm_sub_epi16(zero, limit), four = _mm_set1_epi16(4);
  const auto moved = [&](__m128i a1, __m128i a0, __m128i b0, __m128i b1, __m128i* new_p0) {
    __m128i delta = _mm_add_epi16(_mm_slli_epi16(_mm_sub_epi16(b0, a0), 2), _mm_sub_epi16(a1, b1));
    delta = _mm_srai_epi16(_mm_add_epi16(delta, four), 3);
    delta = _mm_max_epi16(low_limit, _mm_min_epi16(limit, delta));
    *new_p0 = _mm_add_epi16(a0, delta);
    return _mm_sub_epi16(b0, delta);
  };
  __m128i p0_low, p0_high;
  const __m128i q0_low = moved(_mm_unpacklo_epi8(p1, zero), _mm_unpacklo_epi8(p0, zero),
                               _mm_unpacklo_epi8(q0, zero), _mm_unpacklo_epi8(q1, zero), &p0_low);
  const __m128i q0_high = moved(_mm_unpackhi_epi8(p1, zero), _mm_unpackhi_epi8(p0, zero),
                                _mm_unpackhi_epi8(q0, zero), _mm_unpackhi_epi8(q1, zero), &p0_high);
  return {chosen, _mm_packus_epi16(p0_low, p0_high), _mm_packus_epi16(q0_low, q0_high)};
}

// Where `chosen`, a; elsewhere b.
inline __m128i select_sse2(__m128i chosen, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(chosen, a), _mm_andnot_si128(chosen, b));
}

// Sixteen lines (or eight: the low halves) at column x.
void filter_lines_sse2(const EdgeRow& r, int x, int strength, EdgeFilterThresholds t,
                       bool sixteen) {
  const auto load = [&](const std::uint8_t* at) {
    return sixteen ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + x))
                   : _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at + x));
  };
  const __m128i zero = _mm_setzero_si128();
  const __m128i edge =
      _mm_xor_si128(_mm_cmpeq_epi8(load(r.edge), zero), _mm_cmpeq_epi8(zero, zero));
  if (_mm_movemask_epi8(edge) == 0) return;
  const FilteredLines f =
      filter_sixteen_sse2(load(r.p1), load(r.p0), load(r.q0), load(r.q1), edge, strength, t);
  // Lines not filtered keep what the picture holds.
  const __m128i p0_out = select_sse2(f.chosen, f.p0, load(r.out_p0));
  const __m128i q0_out = select_sse2(f.chosen, f.q0, load(r.out_q0));
  if (sixteen) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.out_p0 + x), p0_out);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.out_q0 + x), q0_out);
  } else {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(r.out_p0 + x), p0_out);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(r.out_q0 + x), q0_out);
  }
}

// A 16-bit mask spread over sixteen byte lanes: 0xFF where its bit is set.
inline __m128i lanes_of_bits(unsigned bits) {
  __m128i b = _mm_cvtsi32_si128(static_cast<int>(bits));
  b = _mm_unpacklo_epi8(b, b);
  b = _mm_unpacklo_epi16(b, b);
  b = _mm_unpacklo_epi32(b, b);  // the low byte in lanes 0 .. 7, the high one in 8 .. 15
  const __m128i each = _mm_setr_epi8(1, 2, 4, 8, 16, 32, 64, -128, 1, 2, 4, 8, 16, 32, 64, -128);
  return _mm_cmpeq_epi8(_mm_and_si128(b, each), each);
}

// The lines across left sides at columns x .. x + 15 of one row, where
// `edge` is set: p1 p0 q0 q1 read from `was` (the row before the pass), p0
// and q0 written into `now`, where lines not filtered keep what it holds.
// A line's p0 lies left of its q0, never on another line's q0 (lines lie 2
// or more apart): the p0 of column x + i + 1 is written at x + i, that of
// column x at x - 1 on its own.
void filter_side_lanes_sse2(const std::uint8_t* was, std::uint8_t* now, int x, __m128i edge,
                            int strength, EdgeFilterThresholds t) {
  const auto load = [](const std::uint8_t* at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  };
  const FilteredLines f = filter_sixteen_sse2(load(was + x - 2), load(was + x - 1), load(was + x),
                                              load(was + x + 1), edge, strength, t);
  const __m128i q0 = select_sse2(f.chosen, f.q0, load(now + x));
  const __m128i out = select_sse2(_mm_srli_si128(f.chosen, 1), _mm_srli_si128(f.p0, 1), q0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(now + x), out);
  if ((_mm_movemask_epi8(f.chosen) & 1) != 0) {
    now[x - 1] = static_cast<std::uint8_t>(_mm_cvtsi128_si32(f.p0));
  }
}

void filter_row_sse2(const EdgeRow& r, int strength, EdgeFilterThresholds t) {
  int x = 0;
  for (; x + 16 <= r.n; x += 16) filter_lines_sse2(r, x, strength, t, true);
  for (; x + 8 <= r.n; x += 8) filter_lines_sse2(r, x, strength, t, false);
  EdgeRow rest = r;
  rest.p1 += x;
  rest.p0 += x;
  rest.q0 += x;
  rest.q1 += x;
  rest.out_p0 += x;
  rest.out_q0 += x;
  rest.edge += x;
  rest.n -= x;
  filter_row_portable(rest, strength, t);
}
#endif

// Sets bits from .. to - 1 of a row of 64-bit words.
void mark_columns(std::uint64_t* words, int from, int to) {
  for (int x = from; x < to;) {
    const int low = x % 64, n = std::min(64 - low, to - x);
    const std::uint64_t run = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    words[x / 64] |= run << low;
    x += n;
  }
}

}  // namespace

// Leaves lie at even positions (sides of at least 2 pixels, times the zoom),
// so the edges of one pass lie at least 2 pixels apart and each writes
// pixels of its own. Down the left sides, row by row, a row's lines are
// read from a copy of it and written into another. Across the top sides, row by row downwards, only
// an edge's p1 can have been written before it, as the q0 of the edge 2 rows above, and is then
// read from a copy of that row.
void filter_edges2_fast(const std::vector<Leaf2>& leaves, int strength, bool wide,
                        PaddedPicture2* p, std::vector<std::uint8_t>* scratch) {
  if (strength <= 0) return;
  const EdgeFilterThresholds thresholds = edge_filter_thresholds(strength, wide);
  const int k = p->scale, w = p->width, h = p->height;
  std::vector<std::uint8_t> own;
  std::vector<std::uint8_t>& buffer = scratch != nullptr ? *scratch : own;

  // Down the left sides, row by row: the columns where a line lies, a bit
  // each for each row of 2 x 2 cells (sides begin and end on cells), then
  // each row's lines read from a copy of the row as it was and written into
  // another, both with room for sixteen pixels either side.
  const int cell = (1 << kSmallestBlockLog2) * k;
  const int words = (w + 63) / 64;
  std::vector<std::uint64_t> sides(static_cast<std::size_t>(words) * (h / cell), 0);
  for (const Leaf2& leaf : leaves) {
    const int x = leaf.x * k, y = leaf.y * k;
    if (leaf.x == 0 || x >= p->picture_width || x < 2 || x + 1 >= w) continue;
    const int y1 = std::min(y + (1 << leaf.h_log2) * k, p->picture_height);
    const std::uint64_t bit = std::uint64_t{1} << (x % 64);
    std::uint64_t* at = sides.data() + static_cast<std::size_t>(y / cell) * words + x / 64;
    for (int r = y; r < y1; r += cell, at += words) *at |= bit;
  }
  constexpr int kRoom = 16;
  buffer.resize(2 * (static_cast<std::size_t>(w) + 2 * kRoom));
  std::uint8_t* const was = buffer.data() + kRoom;
  std::uint8_t* const now = was + w + 2 * kRoom;
#if QLN_STREAM2_SSE2
  const bool simd = simd_enabled();
#endif
  for (int y = 0; y < p->picture_height; ++y) {
    const std::uint64_t* marks = sides.data() + static_cast<std::size_t>(y / cell) * words;
    if (std::all_of(marks, marks + words, [](std::uint64_t m) { return m == 0; })) continue;
    std::uint8_t* row = p->pixels.data() + static_cast<std::size_t>(y) * w;
    std::memcpy(was, row, static_cast<std::size_t>(w));
    std::memcpy(now, row, static_cast<std::size_t>(w));
    for (int i = 0; i < words; ++i) {
      std::uint64_t bits = marks[i];
#if QLN_STREAM2_SSE2
      if (simd) {
        // Sixteen columns at a time, those without a line skipped.
        for (int part = 0; bits != 0; ++part, bits >>= 16) {
          const unsigned sixteen = static_cast<unsigned>(bits & 0xFFFF);
          if (sixteen == 0) continue;
          filter_side_lanes_sse2(was, now, 64 * i + 16 * part, lanes_of_bits(sixteen), strength,
                                 thresholds);
        }
        continue;
      }
#endif
      for (; bits != 0; bits &= bits - 1) {
        const int x = 64 * i + __builtin_ctzll(bits);
        const FilteredPair f =
            filter_line(was[x - 2], was[x - 1], was[x], was[x + 1], strength, thresholds);
        now[x - 1] = static_cast<std::uint8_t>(f.p0);
        now[x] = static_cast<std::uint8_t>(f.q0);
      }
    }
    std::memcpy(row, now, static_cast<std::size_t>(w));
  }
  buffer.resize(static_cast<std::size_t>(w) * 3);
  std::uint8_t* saved = buffer.data();
  std::uint8_t* saving = saved + w;
  std::uint8_t* const mask = saving + w;

  // The columns where top sides lie on the first row of each row of cells,
  // a bit each, spread into a byte mask row by row.
  std::fill(sides.begin(), sides.end(), 0);
  for (const Leaf2& leaf : leaves) {
    const int y = leaf.y * k;
    if (leaf.y == 0 || y >= p->picture_height || y < 2 || y + 1 >= h) continue;
    const int x = leaf.x * k;
    mark_columns(sides.data() + static_cast<std::size_t>(y / cell) * words, x,
                 std::min(x + (1 << leaf.w_log2) * k, p->picture_width));
  }
  int previous = -1;  // the last row of top sides filtered
  for (int y = 0; y < h; y += cell) {
    const std::uint64_t* marks = sides.data() + static_cast<std::size_t>(y / cell) * words;
    if (std::all_of(marks, marks + words, [](std::uint64_t m) { return m == 0; })) continue;
    int x = 0;
#if QLN_STREAM2_SSE2
    if (simd) {
      for (; x + 16 <= w; x += 16) {
        const unsigned sixteen = static_cast<unsigned>(marks[x / 64] >> (x % 64)) & 0xFFFF;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(mask + x), lanes_of_bits(sixteen));
      }
    }
#endif
    for (; x < w; ++x) mask[x] = (marks[x / 64] >> (x % 64)) & 1 ? 0xFF : 0;
    std::uint8_t* row = p->pixels.data() + static_cast<std::size_t>(y) * w;
    std::memcpy(saving, row, static_cast<std::size_t>(w));
    const EdgeRow edges{
        previous == y - 2 ? saved : row - 2 * w, row - w, row, row + w, row - w, row, mask, w};
#if QLN_STREAM2_SSE2
    if (simd) {
      filter_row_sse2(edges, strength, thresholds);
    } else {
      filter_row_portable(edges, strength, thresholds);
    }
#else
    filter_row_portable(edges, strength, thresholds);
#endif
    std::swap(saved, saving);
    previous = y;
  }
}

// The pictures and the mapped leaves' maps, in the order read, with their
// kinds counted; flat leaves write all their pixels at the first iteration.
struct FastStream2Start::State {
  PaddedPicture2 current, next;
  int iterations = 0;
  std::size_t added = 0;
  std::vector<LeafMap> maps;
  std::vector<std::uint16_t> kinds;
  std::vector<std::size_t> start = std::vector<std::size_t>(kLeafKinds + 1, 0);
};

FastStream2Start::FastStream2Start(const Stream2Header& header, int scale, int iterations)
    : state_(std::make_unique<State>()) {
  const Stream2Geometry geometry(header);
  PaddedPicture2& current = state_->current;
  current.width = geometry.padded_width * scale;
  current.height = geometry.padded_height * scale;
  current.picture_width = geometry.width * scale;
  current.picture_height = geometry.height * scale;
  current.scale = scale;
  state_->next = current;  // its pixels, still none, not copied but set
  current.pixels.assign(static_cast<std::size_t>(current.width) * current.height, 128);
  state_->next.pixels.assign(current.pixels.size(), 128);
  state_->iterations = iterations;
}

FastStream2Start::~FastStream2Start() = default;
FastStream2Start::FastStream2Start(FastStream2Start&&) noexcept = default;
FastStream2Start& FastStream2Start::operator=(FastStream2Start&&) noexcept = default;

std::size_t FastStream2Start::laid_out() const { return state_->added; }

void FastStream2Start::reserve(std::size_t leaves) {
  state_->maps.reserve(leaves);
  state_->kinds.reserve(leaves);
}

// The first iteration is written into `next`, and the flat leaves' pixels
// into `current` too, the picture the second writes: the first reads no
// pixel of it. Written in the leaves' own order, block by block across the
// picture.
void FastStream2Start::add(const Leaf2* leaves, std::size_t count) {
  State& s = *state_;
  const int k = s.current.scale;
  PaddedPicture2* also = s.iterations > 1 ? &s.current : nullptr;
  for (; s.added < count; ++s.added) {
    const Leaf2& leaf = leaves[s.added];
    const LeafMap m = lay_out(leaf, k, s.current);
    if (s.iterations > 0) write_first(m, &s.next, also);
    if (m.scale == 0) continue;
    const int kind = kind_of(leaf, k, s.current);
    s.kinds.push_back(static_cast<std::uint16_t>(kind));
    ++s.start[kind + 1];
    s.maps.push_back(m);
  }
}

PaddedPicture2 iterate_stream2_fast(const Stream2Contents& contents, int scale, int iterations,
                                    const ProgressHook& progress) {
  FastStream2Start start(contents.header, scale, iterations);
  start.reserve(
      static_cast<std::size_t>(std::count_if(contents.leaves.begin(), contents.leaves.end(),
                                             [](const Leaf2& l) { return l.scale != 0; })));
  start.add(contents.leaves.data(), contents.leaves.size());
  return iterate_stream2_fast(contents, std::move(start), progress);
}

PaddedPicture2 iterate_stream2_fast(const Stream2Contents& contents, FastStream2Start begun,
                                    const ProgressHook& progress) {
  FastStream2Start::State& s = *begun.state_;
  PaddedPicture2 current = std::move(s.current), next = std::move(s.next);
  const int iterations = s.iterations;
  const int half_width = current.width / 2, half_height = current.height / 2;
  // The leaves write pixels of their own from the picture before, so they
  // may be applied in any order: kind by kind, so that the branches of one
  // kind follow each other and are foreseen.
  for (int i = 0; i < kLeafKinds; ++i) s.start[i + 1] += s.start[i];
  std::vector<LeafMap> maps(s.maps.size());
  for (std::size_t i = 0; i < s.maps.size(); ++i) maps[s.start[s.kinds[i]]++] = s.maps[i];
  const bool any_turned =
      std::any_of(maps.begin(), maps.end(), [](const LeafMap& m) { return m.turned; });
  std::vector<std::uint8_t> half(static_cast<std::size_t>(half_width) * half_height);
  std::vector<std::uint8_t> turned_half(any_turned ? half.size() : 0);
  if (iterations <= 0) return current;
  pad(&next);
  std::swap(current.pixels, next.pixels);
  if (progress) progress(1.0 / iterations);
  for (int i = 1; i < iterations; ++i) {
    shrink(current, half.data());
    if (any_turned) transpose(half.data(), half_width, half_height, turned_half.data());
    for (auto m = maps.begin(); m != maps.end(); ++m) {
      apply(*m, contents.header.scale_bits, half.data(), half_width, turned_half.data(), &next);
    }
    pad(&next);
    std::swap(current.pixels, next.pixels);
    if (progress) progress(static_cast<double>(i + 1) / iterations);
  }
  return current;
}

}  // namespace qln
