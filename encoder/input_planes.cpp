// Input planes: copying the picture, 2x2 averaging at the four parities, and
// the block sums the classifier reads.
#include "encoder/input_planes.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>

#include "kernels/byte_transpose.h"
#include "kernels/simd.h"
#include "stream/warnings.h"

#if QLN_HAVE_SSE2
#include <emmintrin.h>
#endif

namespace qln {

namespace {

// Rows or lines a thread takes at a time.
constexpr int kBand = 64;

// Calls work(first, end) for bands of kBand of `count`, on the team's
// threads when there is one.
template <typename Work>
void in_bands(int count, WorkerTeam* team, Work&& work) {
  std::atomic<int> next{0};
  const std::function<void(int)> job = [&](int) {
    for (int band = next.fetch_add(1); band * kBand < count; band = next.fetch_add(1)) {
      work(band * kBand, std::min(count, (band + 1) * kBand));
    }
  };
  if (team != nullptr) {
    team->run(job);
  } else {
    job(0);
  }
}

}  // namespace

bool load_input_planes(const PixelRows& image, InputPlanes& planes, WorkerTeam* team) {
  const int width = image.width;
  const int height = image.height;
  try {
    planes.width = width;
    planes.height = height;
    planes.source_plane = GrayPlane(width, height);
    for (GroupPlane& groups : planes.group_planes) {
      groups.lines = width / 2;
      groups.length = height / 2;
      groups.values.resize(static_cast<std::size_t>(groups.lines) * groups.length);
    }
  } catch (const std::bad_alloc&) {
    planes = InputPlanes{};
    show_warning(status_of(StatusCode::kNoMemory));
    return false;
  }
  // In 8 x 8 tiles, each row's eight bytes becoming eight lines' byte; the
  // right and bottom edges that tiles do not fill pixel by pixel.
  const int tiled_width = width - width % 8;
  const int tiled_height = height - height % 8;
  in_bands(tiled_height, team, [&](int first, int end) {
    for (int y = first; y < end; y += 8) {
      for (int x = 0; x < tiled_width; x += 8) {
        const std::uint8_t* from[8];
        std::uint8_t* to[8];
        for (int i = 0; i < 8; ++i) {
          from[i] = image.rows[y + i] + x;
          to[i] = planes.source_plane.line(x + i) + y;
        }
        transpose_8x8(from, to);
      }
    }
  });
  for (int x = 0; x < width; ++x) {
    std::uint8_t* line = planes.source_plane.line(x);
    for (int y = x < tiled_width ? tiled_height : 0; y < height; ++y) line[y] = image.rows[y][x];
  }
  return true;
}

namespace {

// out[n] = left[2n] + left[2n + 1] + right[2n] + right[2n + 1] for the first
// values, eight at a time; returns how many it set.
int group_sums_sse2(const std::uint8_t* left, const std::uint8_t* right, int count,
                    std::int16_t* out) {
  int n = 0;
#if QLN_HAVE_SSE2
  if (simd_enabled()) {
    // Each 16-bit lane holds a pair of pixels: the low byte the first.
    const __m128i low_bytes = _mm_set1_epi16(0x00FF);
    for (; n + 8 <= count; n += 8) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(left + 2 * n));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(right + 2 * n));
      const __m128i pairs =
          _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a, low_bytes), _mm_srli_epi16(a, 8)),
                        _mm_add_epi16(_mm_and_si128(b, low_bytes), _mm_srli_epi16(b, 8)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), pairs);
    }
  }
#else
  (void)left;
  (void)right;
  (void)count;
  (void)out;
#endif
  return n;
}

// Line m of group plane k.
void fill_group_line(InputPlanes& planes, int k, int m) {
  const GrayPlane& source = planes.source_plane;
  GroupPlane& groups = planes.group_planes[static_cast<std::size_t>(k)];
  const int row_start = k / 2;
  const int column_start = k % 2;
  // Values whose group would reach past the last row stay 0.
  const int full_values = std::max(0, std::min(groups.length, (planes.height - row_start) / 2));
  const int column = 2 * m + column_start;
  std::int16_t* out = groups.values.data() + static_cast<std::size_t>(m) * groups.length;
  std::fill(out, out + groups.length, std::int16_t{0});
  if (column + 1 >= planes.width) return;
  const std::uint8_t* left = source.line(column) + row_start;
  const std::uint8_t* right = source.line(column + 1) + row_start;
  int n = group_sums_sse2(left, right, full_values, out);
  for (; n < full_values; ++n) {
    out[n] =
        static_cast<std::int16_t>(left[2 * n] + left[2 * n + 1] + right[2 * n] + right[2 * n + 1]);
  }
}

}  // namespace

void fill_group_planes(InputPlanes& planes, WorkerTeam* team) {
  // The lines of the four planes one after another, shared out in bands.
  const int lines = planes.group_planes[0].lines;
  in_bands(4 * lines, team, [&](int first, int end) {
    for (int index = first; index < end; ++index)
      fill_group_line(planes, index / lines, index % lines);
  });
}

void fill_half_images(InputPlanes& planes) {
  fill_group_planes(planes);
  for (int k = 0; k < 4; ++k) {
    const GroupPlane& groups = planes.group_planes[static_cast<std::size_t>(k)];
    HalfImage& half = planes.half_images[static_cast<std::size_t>(k)];
    half.lines = groups.lines;
    half.length = groups.length;
    half.values.resize(groups.values.size());
    for (std::size_t i = 0; i < groups.values.size(); ++i) {
      half.values[i] = static_cast<double>(groups.values[i]) * 0.25;
    }
  }
}

namespace {

// The sums of a line's first group sums (0..1020) and of their squares,
// eight at a time: a 32-bit lane gains at most 2 * 1020^2 (below 2^21) a
// step, so a line of up to 8192 values cannot leave 31 bits. Returns how
// many values it summed; pixel lines are left to the plain loop.
inline int line_sums_sse2(const std::int16_t* line, int count, std::int64_t& sum,
                          std::int64_t& squares) {
  int y = 0;
#if QLN_HAVE_SSE2
  if (simd_enabled() && count <= 8192) {
    const __m128i ones = _mm_set1_epi16(1);
    __m128i sums = _mm_setzero_si128();
    __m128i square_sums = _mm_setzero_si128();
    for (; y + 8 <= count; y += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + y));
      sums = _mm_add_epi32(sums, _mm_madd_epi16(v, ones));
      square_sums = _mm_add_epi32(square_sums, _mm_madd_epi16(v, v));
    }
    std::int32_t lanes[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), sums);
    sum += std::int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), square_sums);
    squares += std::int64_t{lanes[0]} + lanes[1] + lanes[2] + lanes[3];
  }
#else
  (void)line;
  (void)count;
  (void)sum;
  (void)squares;
#endif
  return y;
}

inline int line_sums_sse2(const std::uint8_t*, int, std::int64_t&, std::int64_t&) { return 0; }

// Sums of the samples of `lines` consecutive lines, `count` samples each from
// the given start, and of their squares, in integers: exact, and so the same
// doubles as any order of floating-point additions.
template <typename Line>
void integer_block_sums(Line line_at, int lines, int count, std::int64_t& sum,
                        std::int64_t& sum_squares) {
  for (int x = 0; x < lines; ++x) {
    const auto* line = line_at(x);
    std::int64_t line_sum = 0;
    std::int64_t line_squares = 0;
    int y = line_sums_sse2(line, count, line_sum, line_squares);
    for (; y < count; ++y) {
      const std::int32_t v = line[y];
      line_sum += v;
      line_squares += v * v;
    }
    sum += line_sum;
    sum_squares += line_squares;
  }
}

}  // namespace

BlockSums half_block_sums(const InputPlanes& planes, int row, int column, int rows, int columns) {
  const GroupPlane& groups =
      planes.group_planes[static_cast<std::size_t>(2 * (row % 2) + column % 2)];
  // Group sums: sum / 4 and squares / 16 are the sums of the means and of
  // their squares.
  std::int64_t sum = 0;
  std::int64_t sum_squares = 0;
  integer_block_sums([&](int x) { return groups.line(column / 2 + x) + row / 2; }, columns / 2,
                     rows / 2, sum, sum_squares);
  BlockSums sums;
  sums.sum = static_cast<double>(sum) * 0.25;
  sums.sum_squares = static_cast<double>(sum_squares) * 0.0625;
  return sums;
}

BlockSums plane_block_sums(const InputPlanes& planes, int row, int column, int rows, int columns) {
  const GrayPlane& source = planes.source_plane;
  std::int64_t sum = 0;
  std::int64_t sum_squares = 0;
  integer_block_sums([&](int x) { return source.line(column + x) + row; }, columns, rows, sum,
                     sum_squares);
  BlockSums sums;
  sums.sum = static_cast<double>(sum);
  sums.sum_squares = static_cast<double>(sum_squares);
  return sums;
}

}  // namespace qln
