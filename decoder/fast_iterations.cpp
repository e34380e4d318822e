// Fast decoding iterations: exact integer grey-level maps and column-at-a-time ranges.
#include "decoder/fast_iterations.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "decoder/decode_iterations.h"
#include "decoder/fast_ranges_avx2.h"
#include "kernels/byte_transpose.h"
#include "kernels/orientation.h"
#include "kernels/simd.h"
#include "kernels/worker_team.h"

#if QLN_HAVE_SSE2
#include <emmintrin.h>
#define QLN_DECODER_SSE2 1
#else
#define QLN_DECODER_SSE2 0
#endif

namespace qln {
namespace {

// Offsets a map may have for the integer form; the decoded ones lie in
// -255..510. Together with |scale16| <= 16 this keeps every intermediate of
// the integer map, sample * scale16 + bias, within -20456..20472: inside 16 bits.
constexpr double kOffsetLimit = 1024.0;

// Distance from an integer below which 16 * (offset + 0.5) is not trusted to
// have the integer part its double shows (the double is within 2^-38 of it).
constexpr double kFractionMargin = 1.0 / (1 << 20);

// Runs of records an iteration is cut into for each of its workers.
constexpr int kRunsPerWorker = 4;

// Added, times 16, before a shift of an int so that the shifted value is
// never negative, and subtracted after: sample * scale16 + bias >= -4080 - 16376.
constexpr int kLift = 2048;

inline std::uint8_t saturate(int v) {
  return static_cast<std::uint8_t>(std::min(std::max(v, 0), 255));
}

// The integer map of the 2 x 2 mean of rows 2p and 2p + 1 of lines a and b.
inline std::uint8_t map_one(const std::uint8_t* a, const std::uint8_t* b, int p, int scale16,
                            int bias) {
  const int sample = (a[2 * p] + a[2 * p + 1] + b[2 * p] + b[2 * p + 1]) >> 2;
  return saturate(((sample * scale16 + bias + 16 * kLift) >> 4) - kLift);
}

#if QLN_DECODER_SSE2
// Eight pixels of a domain column in 16-bit lanes, before the saturation,
// from sixteen rows of each of its two lines; the arithmetic shift is the
// floor.
inline __m128i map_lanes(__m128i rows_a, __m128i rows_b, __m128i scale16, __m128i bias) {
  const __m128i low_bytes = _mm_set1_epi16(0x00FF);
  const __m128i pairs_a = _mm_add_epi16(_mm_and_si128(rows_a, low_bytes), _mm_srli_epi16(rows_a, 8));
  const __m128i pairs_b = _mm_add_epi16(_mm_and_si128(rows_b, low_bytes), _mm_srli_epi16(rows_b, 8));
  const __m128i sample = _mm_srli_epi16(_mm_add_epi16(pairs_a, pairs_b), 2);
  return _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(sample, scale16), bias), 4);
}

// Pixels p .. p + 7 of the domain column in lines a and b.
inline __m128i map_eight(const std::uint8_t* a, const std::uint8_t* b, int p, __m128i scale16,
                         __m128i bias) {
  return map_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 2 * p)),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2 * p)), scale16, bias);
}

// The eight 16-bit lanes in reverse order.
inline __m128i reverse_eight(__m128i v) {
  v = _mm_shufflelo_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
  v = _mm_shufflehi_epi16(v, _MM_SHUFFLE(0, 1, 2, 3));
  return _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2));
}
#endif

// The 2 x 2 means of one domain column, rows 2p and 2p + 1 of lines a and b
// (each starting at the domain's top row) for p = 0..n-1, mapped through the
// integer map into out[p], or into out[n - 1 - p] when `reversed`.
void map_column_integer(const std::uint8_t* a, const std::uint8_t* b, int n, int scale16,
                        int bias, bool reversed, std::uint8_t* out) {
  int p = 0;
#if QLN_DECODER_SSE2
  const __m128i scale_lanes = _mm_set1_epi16(static_cast<short>(scale16));
  const __m128i bias_lanes = _mm_set1_epi16(static_cast<short>(bias));
  const int simd_end = simd_enabled() ? n : 0;
  for (; p + 16 <= simd_end; p += 16) {
    const __m128i first = map_eight(a, b, p, scale_lanes, bias_lanes);
    const __m128i second = map_eight(a, b, p + 8, scale_lanes, bias_lanes);
    if (reversed) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - p - 16),
                       _mm_packus_epi16(reverse_eight(second), reverse_eight(first)));
    } else {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + p), _mm_packus_epi16(first, second));
    }
  }
  for (; p + 8 <= simd_end; p += 8) {
    __m128i eight = map_eight(a, b, p, scale_lanes, bias_lanes);
    if (reversed) eight = reverse_eight(eight);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (reversed ? n - p - 8 : p)),
                     _mm_packus_epi16(eight, eight));
  }
#endif
  for (; p < n; ++p) out[reversed ? n - 1 - p : p] = map_one(a, b, p, scale16, bias);
}

// The same through the double map, for records whose map has no exact
// integer form (never produced by the transform reader).
void map_column_double(const std::uint8_t* a, const std::uint8_t* b, int n, double scale,
                       double offset, bool reversed, std::uint8_t* out) {
  for (int p = 0; p < n; ++p) {
    const int sample = (a[2 * p] + a[2 * p + 1] + b[2 * p] + b[2 * p + 1]) >> 2;
    out[reversed ? n - 1 - p : p] = map_sample(sample, scale, offset);
  }
}

// Under an orientation (kernels/orientation.h) domain sample (p, q) lands
// with p running down the range's rows and q along its columns, or, when
// transposed, p along the columns and q down the rows; p counts back from
// n - 1 when the rows are reversed, q when the columns are.

#if QLN_DECODER_SSE2
// An 8 x 8 range with an integer map, held in registers from the domain's
// lines to the range's: the commonest range of all.
void apply_eight(int row, int column, int domain_row, int domain_column, int scale16, int bias,
                 Orientation place, const GrayPlane& current, GrayPlane& next) {
  const __m128i scale_lanes = _mm_set1_epi16(static_cast<short>(scale16));
  const __m128i bias_lanes = _mm_set1_epi16(static_cast<short>(bias));
  const bool reversed = !place.transposed && place.rows_reversed;
  __m128i mapped[8];  // domain column q in the low 8 bytes of mapped[q]
  for (int q = 0; q < 8; ++q) {
    __m128i eight = map_eight(current.line(domain_column + 2 * q) + domain_row,
                              current.line(domain_column + 2 * q + 1) + domain_row, 0,
                              scale_lanes, bias_lanes);
    if (reversed) eight = reverse_eight(eight);
    mapped[q] = _mm_packus_epi16(eight, eight);
  }
  if (!place.transposed) {
    for (int q = 0; q < 8; ++q) {
      const int x = column + (place.columns_reversed ? 7 - q : q);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(next.line(x) + row), mapped[q]);
    }
    return;
  }
  // Tile rows in the order of the range rows they become.
  __m128i rows[8];
  for (int k = 0; k < 8; ++k) rows[k] = mapped[place.columns_reversed ? 7 - k : k];
  __m128i turned[4];
  transpose_8x8(rows, turned);
  for (int p = 0; p < 8; ++p) {
    store_turned_column(turned, p, next.line(column + (place.rows_reversed ? 7 - p : p)) + row);
  }
}

// A 4 x 4 range with an integer map: two domain columns to a register, the
// whole range in one.
void apply_four(int row, int column, int domain_row, int domain_column, int scale16, int bias,
                Orientation place, const GrayPlane& current, GrayPlane& next) {
  const __m128i scale_lanes = _mm_set1_epi16(static_cast<short>(scale16));
  const __m128i bias_lanes = _mm_set1_epi16(static_cast<short>(bias));
  const auto rows_of = [&](int line) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(current.line(line) + domain_row));
  };
  // Lanes 0-3 hold p = 0..3 of domain column q, lanes 4-7 those of q + 1.
  const auto map_pair = [&](int q) {
    const int left = domain_column + 2 * q;
    __m128i lanes = map_lanes(_mm_unpacklo_epi64(rows_of(left), rows_of(left + 2)),
                              _mm_unpacklo_epi64(rows_of(left + 1), rows_of(left + 3)),
                              scale_lanes, bias_lanes);
    if (!place.transposed && place.rows_reversed) {
      lanes = _mm_shufflehi_epi16(_mm_shufflelo_epi16(lanes, _MM_SHUFFLE(0, 1, 2, 3)),
                                  _MM_SHUFFLE(0, 1, 2, 3));
    }
    return lanes;
  };
  // A 4 x 4 tile of four bytes per domain column, in the order of the range
  // columns (or, transposed, range rows) they fill.
  __m128i tile = _mm_packus_epi16(map_pair(0), map_pair(2));
  if (place.columns_reversed) tile = _mm_shuffle_epi32(tile, _MM_SHUFFLE(0, 1, 2, 3));
  if (place.transposed) {
    // Turned: four bytes per domain row p, in the order of the range
    // columns they fill.
    const __m128i halves = _mm_unpacklo_epi8(tile, _mm_srli_si128(tile, 8));
    tile = _mm_unpacklo_epi8(halves, _mm_srli_si128(halves, 8));
    if (place.rows_reversed) tile = _mm_shuffle_epi32(tile, _MM_SHUFFLE(0, 1, 2, 3));
  }
  // Row k of the tile fills range column k.
  for (int k = 0; k < 4; ++k) {
    const std::uint32_t four = static_cast<std::uint32_t>(_mm_cvtsi128_si32(tile));
    std::memcpy(next.line(column + k) + row, &four, sizeof four);
    tile = _mm_srli_si128(tile, 4);
  }
}
#endif

// Moves the pair (a on this range's side, b on its neighbour's) towards a
// weighted mean, as smooth_borders does; the divisor is a constant here.
template <int Weight>
inline void smooth_pair(std::uint8_t& own, std::uint8_t& neighbour) {
  const int a = own;
  const int b = neighbour;
  own = static_cast<std::uint8_t>((Weight * a + b) / (Weight + 1));
  neighbour = static_cast<std::uint8_t>((Weight * b + a) / (Weight + 1));
}

template <int Weight>
void smooth_range(const TransformRecord& record, GrayPlane& plane) {
  std::uint8_t* own_column = plane.line(record.column);
  std::uint8_t* left_column = plane.line(record.column - 1);
  for (int i = record.row; i < record.row_end; ++i) {
    smooth_pair<Weight>(own_column[i], left_column[i]);
  }
  for (int j = record.column; j < record.column_end; ++j) {
    std::uint8_t* line = plane.line(j);
    smooth_pair<Weight>(line[record.row], line[record.row - 1]);
  }
}

}  // namespace

void smooth_borders_fast(const std::vector<TransformRecord>& records, int max_depth,
                         GrayPlane& plane) {
  for (const TransformRecord& record : records) {
    if (record.row == 0 || record.column == 0) continue;
    if (record.depth == max_depth) {
      smooth_range<5>(record, plane);
    } else {
      smooth_range<2>(record, plane);
    }
  }
}

bool TransformPlan::integer_map(double scale, double offset, int* scale16, int* bias) {
  // The map is floor(sample * scale + offset + 0.5) saturated to 0..255: the
  // clamp and the truncation of a value in 0..255 agree with it everywhere.
  // With scale = s / 16 for an integer s, sample * scale is exact (a multiple
  // of 1/16 below 256), so only the two additions can round.
  const double s = scale * 16.0;
  if (!(s >= -16.0 && s <= 16.0) || s != std::floor(s)) return false;
  if (!(std::fabs(offset) <= kOffsetLimit)) return false;
  const double o = offset * 16.0;
  if (o == std::floor(o)) {
    // The offset is a multiple of 1/16 too: both additions are exact, and
    // v = (sample * s + o + 8) / 16 exactly.
    *scale16 = static_cast<int>(s);
    *bias = static_cast<int>(o) + 8;
    return true;
  }
  // Otherwise 16 * v = sample * s + r with r = 16 * (offset + 0.5), whose
  // fractional part is that of t below to within 2^-38. When it stays at
  // least 2^-21 away from 0 and 1, the exact v is at least 2^-25 from every
  // integer, farther than the two roundings (each under 2^-42 at these
  // magnitudes) can move it, and floor(v) = (sample * s + floor(r)) >> 4.
  const double t = (offset + 0.5) * 16.0;
  const double whole = std::floor(t);
  const double fraction = t - whole;
  if (fraction < kFractionMargin || fraction > 1.0 - kFractionMargin) return false;
  *scale16 = static_cast<int>(s);
  *bias = static_cast<int>(whole);
  return true;
}

TransformPlan::TransformPlan(const std::vector<TransformRecord>& records, int workers,
                             RangeKernels kernels)
    : records_(records), avx2_(kernels == RangeKernels::kWidest && fast_ranges_avx2_available()) {
  maps_.reserve(records.size());
  int largest_side = 0;
  double area = 0.0;
  for (const TransformRecord& record : records) {
    int scale16 = 0;
    int bias = 0;
    const bool integer = integer_map(record.scale, record.offset, &scale16, &bias);
    maps_.push_back({static_cast<std::int16_t>(scale16), static_cast<std::int16_t>(bias), integer});
    const int side = record.row_end - record.row;
    largest_side = std::max(largest_side, side);
    area += static_cast<double>(side) * side;
  }
  if (workers > 1 && records.size() > 1) team_ = std::make_unique<WorkerTeam>(workers);
  const int team = team_ ? team_->size() : 1;
  // Whole cache lines apart, so that no two workers write into one.
  tile_bytes_ = (static_cast<std::size_t>(8 * largest_side) + 127) / 64 * 64;
  tile_rows_.resize(tile_bytes_ * static_cast<std::size_t>(team));
  // Runs of records in stream order (neighbouring ranges), of about equal
  // area, a few for each worker: those who come first take more.
  const int run_count = team > 1 ? kRunsPerWorker * team : 1;
  runs_.assign(1, 0);
  double covered = 0.0;
  for (std::size_t i = 0; i < records.size() && static_cast<int>(runs_.size()) < run_count; ++i) {
    const int side = records[i].row_end - records[i].row;
    covered += static_cast<double>(side) * side;
    if (covered >= area * static_cast<double>(runs_.size()) / run_count) runs_.push_back(i + 1);
  }
  while (static_cast<int>(runs_.size()) <= run_count) runs_.push_back(records.size());
}

TransformPlan::~TransformPlan() = default;

void TransformPlan::map_domain_column(const TransformRecord& record, IntegerMap map,
                                      const GrayPlane& current, int q, bool reversed,
                                      std::uint8_t* out) const {
  const int n = record.row_end - record.row;
  const std::uint8_t* a = current.line(record.domain_column + 2 * q) + record.domain_row;
  const std::uint8_t* b = current.line(record.domain_column + 2 * q + 1) + record.domain_row;
  if (map.integer) {
    map_column_integer(a, b, n, map.scale16, map.bias, reversed, out);
  } else {
    map_column_double(a, b, n, record.scale, record.offset, reversed, out);
  }
}

void TransformPlan::apply_record(const TransformRecord& record, IntegerMap map,
                                 const GrayPlane& current, GrayPlane& next,
                                 std::uint8_t* tile_rows) const {
  const int n = record.row_end - record.row;
  const Orientation place = orientation_of(record.orientation);
#if QLN_FAST_RANGES_AVX2
  if (avx2_ && n % 16 == 0 && map.integer) {
    apply_range_avx2(n, record.row, record.column, record.domain_row, record.domain_column,
                     map.scale16, map.bias, place, current, next, tile_rows);
    return;
  }
#endif
#if QLN_DECODER_SSE2
  if (n == 8 && map.integer && simd_enabled()) {
    apply_eight(record.row, record.column, record.domain_row, record.domain_column, map.scale16,
                map.bias, place, current, next);
    return;
  }
  if (n == 4 && map.integer && simd_enabled()) {
    apply_four(record.row, record.column, record.domain_row, record.domain_column, map.scale16,
               map.bias, place, current, next);
    return;
  }
#endif
  if (!place.transposed) {
    // Each domain column fills one range column, in place.
    for (int q = 0; q < n; ++q) {
      const int x = record.column + (place.columns_reversed ? n - 1 - q : q);
      map_domain_column(record, map, current, q, place.rows_reversed, next.line(x) + record.row);
    }
    return;
  }
  // Transposed, each domain column fills one range row: one pixel in each of
  // n lines. Eight columns at a time are mapped and turned in 8 x 8 tiles.
  const auto line_of = [&](int p) { return record.column + (place.rows_reversed ? n - 1 - p : p); };
  int q = 0;
  if (n % 8 == 0) {
    for (; q < n; q += 8) {
      for (int k = 0; k < 8; ++k) {
        map_domain_column(record, map, current, q + k, false, tile_rows + k * n);
      }
      // Tile rows in the order of the range rows they become.
      const int first_row = record.row + (place.columns_reversed ? n - 8 - q : q);
      const std::uint8_t* from[8];
      for (int k = 0; k < 8; ++k) {
        from[k] = tile_rows + (place.columns_reversed ? 7 - k : k) * n;
      }
      for (int p = 0; p < n; p += 8) {
        std::uint8_t* to[8];
        for (int j = 0; j < 8; ++j) to[j] = next.line(line_of(p + j)) + first_row;
        transpose_8x8(from, to);
        for (const std::uint8_t*& row : from) row += 8;
      }
    }
  }
  for (; q < n; ++q) {
    map_domain_column(record, map, current, q, false, tile_rows);
    const int y = record.row + (place.columns_reversed ? n - 1 - q : q);
    for (int p = 0; p < n; ++p) next.line(line_of(p))[y] = tile_rows[p];
  }
}

void TransformPlan::apply_run(std::size_t first, std::size_t end, const GrayPlane& current,
                              GrayPlane& next, std::uint8_t* tile_rows) const {
  for (std::size_t i = first; i < end; ++i) {
    apply_record(records_[i], maps_[i], current, next, tile_rows);
  }
}

void TransformPlan::share(int count, const std::function<void(int)>& job) {
  if (!team_) {
    for (int piece = 0; piece < count; ++piece) job(piece);
    return;
  }
  std::atomic<int> taken{0};
  team_->run([&](int) {
    for (int piece = taken.fetch_add(1); piece < count; piece = taken.fetch_add(1)) job(piece);
  });
}

int TransformPlan::apply(const GrayPlane& current, GrayPlane& next) {
  if (!team_) {
    apply_run(0, records_.size(), current, next, tile_rows_.data());
  } else {
    const std::size_t run_count = runs_.size() - 1;
    std::atomic<std::size_t> taken{0};
    team_->run([&](int worker) {
      std::uint8_t* tile_rows = tile_rows_.data() + static_cast<std::size_t>(worker) * tile_bytes_;
      for (std::size_t r = taken.fetch_add(1); r < run_count; r = taken.fetch_add(1)) {
        apply_run(runs_[r], runs_[r + 1], current, next, tile_rows);
      }
    });
  }
  return static_cast<int>(records_.size());
}

}  // namespace qln
