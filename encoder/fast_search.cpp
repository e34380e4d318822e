// Fast quadtree search: canonical domain samples laid out list by list,
// integer inner products, a lower bound that skips the fits of candidates
// that cannot win, and squares searched on several threads.
//
// Exactness. The reference walk keeps the first candidate, in search order,
// whose computed error is smallest. This search walks the same candidates in
// the same order and differs in three ways only:
//  - The inner product P is summed in integers: a range pixel is an integer
//    and a decimated sample is a quarter of an integer group sum G, so
//    P4 = sum(R * G) = 4 * P exactly, and P4 * 0.25 is the very double the
//    reference's (exact) floating-point sum gives. The quantised fit is then
//    the reference's own function on the same doubles.
//  - Orientation t = combine_orientation(h, l) pairs range pixel v with
//    domain sample f_l(f_h^-1(v)), where f_k is the sample map of code k. So
//    P under t is the plain inner product of the range brought into its
//    position h and the domain brought into its position l: each domain is
//    stored once, turned by its own orientation, and each range twice.
//  - A candidate is skipped when its least-squares error already proves that
//    the quantised error cannot be below the best so far (see Bound).
//    Skipped candidates would not have replaced the best.
#include "encoder/fast_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encoder/block_classifier.h"
#include "encoder/quadtree_search.h"
#include "encoder/range_comparison.h"
#include "kernels/dot_product.h"
#include "kernels/orientation.h"
#include "kernels/parallel_for.h"
#include "stream/stream_format.h"

namespace qln {
namespace {

constexpr int kListCount = kClassCount * kSubclassCount;

// Ranges of up to this many pixels keep every product of the bound in 64 bits.
constexpr std::int64_t kBoundedPixels = std::int64_t{1} << 20;
// Up to this many pixels the bound is tested in exact integers, with C taken
// straight from an inner product with the centred range.
constexpr int kIntegerBoundPixels = 64;
constexpr int kCenteredPixels = 64;

// combine_orientation for every (h, l), so that the walk never calls out.
struct OrientationTable {
  std::uint8_t t[8][8];
  OrientationTable() {
    for (int h = 0; h < 8; ++h) {
      for (int l = 0; l < 8; ++l) t[h][l] = static_cast<std::uint8_t>(combine_orientation(h, l));
    }
  }
};
const OrientationTable kCombined;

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

// ---------------------------------------------------------------------------
// Integer planes and per-depth candidate tables, built once per encoding.

// Where the samples of a domain start: D(p, q) is origin[q * length + p].
struct GroupPlanes {
  const InputPlanes& planes;
  int length;

  const std::int16_t* origin(int top, int left) const {
    return planes.group_planes[static_cast<std::size_t>(2 * (top % 2) + left % 2)].line(left / 2) +
           top / 2;
  }
};

struct ListRun {
  std::size_t first = 0;
  std::size_t count = 0;
};

// The candidates of one depth, every class list one run of items in list
// order. An entry that heads an empty list appears once more for it.
struct DepthItems {
  int side = 0;
  std::int64_t n = 0;
  std::array<ListRun, kListCount> runs;
  std::vector<std::int32_t> entry;       // index into DepthDomains::entries
  std::vector<std::uint8_t> orientation;
  std::vector<std::int64_t> group_sum;   // sum of G (4 x entry.sum)
  std::vector<std::int64_t> spread;      // n sum(G^2) - group_sum^2; 0 beyond kBoundedPixels
  std::vector<double> spread_double;     // the same as doubles, for ranges of up to 64 pixels
  // With canonical samples: item i's domain turned by its orientation,
  // n values from canonical[i * n], position (Y, X) at Y * side + X.
  std::vector<std::int16_t> canonical;
  // Without: where its samples start in the group planes.
  std::vector<const std::int16_t*> origin;
  bool has_canonical() const { return !canonical.empty(); }
};

std::size_t item_count(const DepthDomains& depth) {
  std::size_t count = 0;
  for (const std::vector<int>& list : depth.lists) count += list.size();
  return count;
}

void fill_canonical(const GroupPlanes& groups, int side, int orientation,
                    const std::int16_t* origin, std::int16_t* out) {
  turn_block(orientation, side, origin, groups.length, nullptr, out);
}

DepthItems make_depth_items(const DepthDomains& depth, const GroupPlanes& groups,
                            bool canonical) {
  const DomainGrid& grid = depth.grid;
  DepthItems items;
  items.side = grid.range_size;
  items.n = static_cast<std::int64_t>(grid.range_size) * grid.range_size;
  const std::size_t count = item_count(depth);
  items.entry.reserve(count);
  items.orientation.reserve(count);
  items.group_sum.reserve(count);
  items.spread.reserve(count);
  const std::size_t n = static_cast<std::size_t>(items.n);
  if (canonical) {
    items.canonical.resize(count * n);
  } else {
    items.origin.reserve(count);
  }
  for (int list = 0; list < kListCount; ++list) {
    items.runs[static_cast<std::size_t>(list)] = {items.entry.size(),
                                                  depth.lists[static_cast<std::size_t>(list)].size()};
    for (const int index : depth.lists[static_cast<std::size_t>(list)]) {
      const DomainEntry& e = depth.entries[static_cast<std::size_t>(index)];
      const std::int16_t* origin =
          groups.origin(e.row_index * grid.row_step, e.column_index * grid.column_step);
      // The entry's sums are exact multiples of 1/4 and 1/16.
      const std::int64_t group_sum = std::llround(e.sum * 4.0);
      std::int64_t spread = 0;
      if (items.n <= kBoundedPixels) {
        spread = items.n * std::llround(e.sum_squares * 16.0) - group_sum * group_sum;
      }
      if (canonical) {
        fill_canonical(groups, items.side, e.orientation, origin,
                       items.canonical.data() + items.entry.size() * n);
      } else {
        items.origin.push_back(origin);
      }
      items.entry.push_back(index);
      items.orientation.push_back(static_cast<std::uint8_t>(e.orientation));
      items.group_sum.push_back(group_sum);
      items.spread.push_back(spread);
      if (items.n <= kCenteredPixels) items.spread_double.push_back(static_cast<double>(spread));
    }
  }
  return items;
}

// Canonical samples for the deepest depths first (most candidates, least
// memory each) while they fit the budget; the others read the group planes.
std::vector<DepthItems> make_all_items(const DomainPool& pool, const GroupPlanes& groups,
                                       std::size_t canonical_bytes) {
  std::vector<bool> canonical(pool.depths.size(), false);
  std::size_t used = 0;
  for (std::size_t i = pool.depths.size(); i-- > 0;) {
    const DepthDomains& depth = pool.depths[i];
    const std::size_t n =
        static_cast<std::size_t>(depth.grid.range_size) * static_cast<std::size_t>(depth.grid.range_size);
    const std::size_t bytes = item_count(depth) * n * sizeof(std::int16_t);
    if (n > 0 && bytes <= canonical_bytes - used) {
      canonical[i] = true;
      used += bytes;
    }
  }
  std::vector<DepthItems> all;
  all.reserve(pool.depths.size());
  for (std::size_t i = 0; i < pool.depths.size(); ++i) {
    all.push_back(make_depth_items(pool.depths[i], groups, canonical[i]));
  }
  return all;
}

// ---------------------------------------------------------------------------
// Inner products of int16 samples, summed exactly.

#if defined(__SSE2__)
inline std::int32_t horizontal_sum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

inline __m128i load8(const std::int16_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Contiguous products of 16 and 64 values.
inline std::int64_t dot16(const std::int16_t* a, const std::int16_t* b) {
  return horizontal_sum(_mm_add_epi32(_mm_madd_epi16(load8(a), load8(b)),
                                      _mm_madd_epi16(load8(a + 8), load8(b + 8))));
}

// Four products of one vector of N values (a multiple of 16) with four
// consecutive ones; the sums must fit 32 bits.
template <int N>
inline __m128i dot_times4(const std::int16_t* a, const std::int16_t* b) {
  __m128i v[4];
  for (int k = 0; k < 4; ++k) {
    const std::int16_t* bk = b + N * k;
    __m128i sum = _mm_add_epi32(_mm_madd_epi16(load8(a), load8(bk)),
                                _mm_madd_epi16(load8(a + 8), load8(bk + 8)));
    for (int i = 16; i < N; i += 16) {
      sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_madd_epi16(load8(a + i), load8(bk + i)),
                                             _mm_madd_epi16(load8(a + i + 8), load8(bk + i + 8))));
    }
    v[k] = sum;
  }
  // Transpose-and-add: lane k of the result is the sum of v[k]'s lanes.
  const __m128i s01 = _mm_add_epi32(_mm_unpacklo_epi32(v[0], v[1]), _mm_unpackhi_epi32(v[0], v[1]));
  const __m128i s23 = _mm_add_epi32(_mm_unpacklo_epi32(v[2], v[3]), _mm_unpackhi_epi32(v[2], v[3]));
  return _mm_add_epi32(_mm_unpacklo_epi64(s01, s23), _mm_unpackhi_epi64(s01, s23));
}

// Bit k set when C_k^2 > B_k (A - ceil(T)) may hold, for four candidates.
// C^2 is below 2^61 and C is exact; slack_scaled is the slack times
// (1 - 1e-12), which more than covers the roundings of both products, so a
// clear bit proves C^2 <= B (A - ceil(T)).
inline int survivors_of4(__m128i cross, const double* spread, __m128d slack_scaled) {
  const __m128d c01 = _mm_cvtepi32_pd(cross);
  const __m128d c23 = _mm_cvtepi32_pd(_mm_shuffle_epi32(cross, _MM_SHUFFLE(1, 0, 3, 2)));
  const __m128d keep01 =
      _mm_cmpgt_pd(_mm_mul_pd(c01, c01), _mm_mul_pd(_mm_loadu_pd(spread), slack_scaled));
  const __m128d keep23 =
      _mm_cmpgt_pd(_mm_mul_pd(c23, c23), _mm_mul_pd(_mm_loadu_pd(spread + 2), slack_scaled));
  return _mm_movemask_pd(keep01) | (_mm_movemask_pd(keep23) << 2);
}

inline std::int64_t dot64(const std::int16_t* a, const std::int16_t* b) {
  __m128i s0 = _mm_setzero_si128();
  __m128i s1 = _mm_setzero_si128();
  for (int i = 0; i < 64; i += 16) {
    s0 = _mm_add_epi32(s0, _mm_madd_epi16(load8(a + i), load8(b + i)));
    s1 = _mm_add_epi32(s1, _mm_madd_epi16(load8(a + i + 8), load8(b + i + 8)));
  }
  return horizontal_sum(_mm_add_epi32(s0, s1));
}
#endif

inline std::int64_t dot_contiguous(const std::int16_t* a, const std::int16_t* b, int count) {
#if defined(__SSE2__)
  if (count == 16) return dot16(a, b);
  if (count == 64) return dot64(a, b);
#endif
  return dot_product(a, b, count);
}

// sum over X, Y < side of r[X * side + Y] * d[X * stride + Y]: a range laid
// out like the group planes against a domain read in place.
std::int64_t dot_strided(const std::int16_t* r, const std::int16_t* d, int side, int stride) {
  std::int64_t total = 0;
  for (int x = 0; x < side; ++x) {
    total += dot_product(r + static_cast<std::ptrdiff_t>(x) * side,
                         d + static_cast<std::ptrdiff_t>(x) * stride, side);
  }
  return total;
}

// ---------------------------------------------------------------------------
// The bound. For a range of n pixels with integer sums R1, R2 and a domain
// with group sums G1, G2 and P4 as above, let
//   A = n R2 - R1^2,  B = n G2 - G1^2,  C = n P4 - R1 G1     (all exact).
// The smallest sum of squared errors of any real map s D + o is
//   L = (A B - C^2) / (n B)   (B > 0),   L = A / n   (B = 0),
// and the quantised map's sum of squares X is at least L. The reference
// computes X as a double X' and the error as sqrt(X' / n); division and
// square root are monotonic, so X' >= X'_best proves error >= best error.
// X' is within 3e-9 n of X (its terms are below 1.1e6 n, a dozen roundings)
// and the doubles below lose less than 1e-12 of A B; the margins 1e-6 n per
// pixel and 1e-9 A cover both with room to spare. A candidate is skipped when
//   A B - C^2 >= T B,   T = n (X'_best + 1e-6 n) + 1e-9 A + 1e-9,
// which for B = 0 reads A >= T.
class Bound {
 public:
  Bound(std::int64_t n, double range_sum, double range_squares)
      : n_(n), range_sum_(static_cast<std::int64_t>(range_sum)) {
    const std::int64_t a = n * static_cast<std::int64_t>(range_squares) - range_sum_ * range_sum_;
    a_ = static_cast<double>(a);
    a_exact_ = a;
    usable_ = n <= kBoundedPixels;
    integer_ = n <= kIntegerBoundPixels;
  }

  // After a new best: NaN (a numerator rounded below 0) is replaced by every
  // later candidate, so then nothing may be skipped.
  void set_best(double best_error, double best_numerator) {
    active_ = false;
    if (!usable_ || std::isnan(best_error)) return;
    const double t = static_cast<double>(n_) * (best_numerator + 1e-6 * static_cast<double>(n_)) +
                     1e-9 * a_ + 1e-9;
    if (!(t <= a_)) return;  // nothing can be skipped (or t is NaN)
    threshold_ = t;
    // Exact form: skip when C^2 <= B (A - ceil(T)), with A - ceil(T) >= 0.
    slack_ = a_exact_ - static_cast<std::int64_t>(std::ceil(t));
    active_ = slack_ >= 0;
  }

  // Whether any candidate can be skipped now, and the exact form's A - ceil(T).
  bool integer_active() const { return active_ && integer_; }
  std::int64_t slack() const { return slack_; }

  // The exact form, given C itself.
  bool cannot_beat_best_cross(std::int64_t cross, std::int64_t spread) const {
    return active_ && cross * cross <= spread * slack_;
  }

  bool cannot_beat_best(std::int64_t group_sum, std::int64_t spread, std::int64_t product4) const {
    if (!active_) return false;
    const std::int64_t cross = n_ * product4 - range_sum_ * group_sum;
    if (integer_) return cross * cross <= spread * slack_;
    const double b = static_cast<double>(spread);
    if (spread == 0) return a_ >= threshold_;
    const double c = static_cast<double>(cross);
    return a_ * b - c * c >= threshold_ * b;
  }

 private:
  std::int64_t n_;
  std::int64_t range_sum_;
  std::int64_t a_exact_ = 0;
  double a_ = 0.0;
  double threshold_ = 0.0;
  std::int64_t slack_ = 0;
  bool usable_ = false;
  bool integer_ = false;
  bool active_ = false;
};

// ---------------------------------------------------------------------------
// The search of one range and the quadtree walk, writing into a field list.

// Fields of one part of the stream, replayed into the file's writer in order.
using FieldList = std::vector<std::pair<std::uint8_t, std::uint32_t>>;

struct Shared {
  const EncoderSettings& settings;
  const InputPlanes& planes;
  const DomainPool& pool;
  const GroupPlanes& groups;
  const std::vector<DepthItems>& depths;
  int zero_scale_code;
};

struct Best {
  double error = 1.0e10;
  int scale_code = 0;
  int offset_code = 0;
  int orientation = 0;
  int entry = 0;
};

// The range as the walk reads it: turned into the two positions of its
// passes (canonical depths), or paired under any orientation (the others).
class RangeSamples16 {
 public:
  RangeSamples16(int max_canonical_side, int max_strided_side)
      : turned_(2 * static_cast<std::size_t>(max_canonical_side) * max_canonical_side),
        block_(static_cast<std::size_t>(max_canonical_side) * max_canonical_side),
        transposed_(block_.size()),
        oriented_(8 * static_cast<std::size_t>(max_strided_side) * max_strided_side) {}

  void load(const GrayPlane& source, int row, int column, int side, int direct, int negated,
            bool canonical, std::int64_t range_sum) {
    source_ = &source;
    row_ = row;
    column_ = column;
    side_ = side;
    loaded_ = 0;
    block_loaded_ = false;
    if (!canonical) return;
    turn(direct, turned_.data());
    turn(negated, turned_.data() + static_cast<std::size_t>(side) * side);
    const int n = side * side;
    if (n > kCenteredPixels) return;
    // n r - R1 fits 16 bits up to 64 pixels (64 * 255 = 16320).
    for (int i = 0; i < 2 * n; ++i) {
      centered_[static_cast<std::size_t>(i)] =
          static_cast<std::int16_t>(n * turned_[static_cast<std::size_t>(i)] - range_sum);
    }
  }

  // The turned range times n minus its sum: its inner product with a
  // domain's group sums is C = n P4 - R1 G1 itself (ranges of up to 64 pixels).
  const std::int16_t* centered(int pass) const {
    return centered_.data() + static_cast<std::size_t>(pass) * side_ * side_;
  }

  // The range in position h (0: direct pass, 1: negated pass).
  const std::int16_t* turned(int pass) const {
    return turned_.data() + static_cast<std::size_t>(pass) * side_ * side_;
  }

  // out[X * side + Y] = the range pixel that orientation t pairs with D(Y, X).
  const std::int16_t* paired(int t) {
    std::int16_t* out = oriented_.data() + static_cast<std::size_t>(t) * side_ * side_;
    if ((loaded_ & (1u << t)) == 0) {
      const int m = side_ - 1;
      const Orientation o = orientation_of(t);
      for (int x = 0; x < side_; ++x) {
        const std::uint8_t* line = source_->line(column_ + x) + row_;
        for (int y = 0; y < side_; ++y) {
          const PixelPosition sample = domain_position(o, y, x, m);
          out[sample.column * side_ + sample.row] = line[y];
        }
      }
      loaded_ |= 1u << t;
    }
    return out;
  }

 private:
  // out[Y * side + X] = R(f_h(Y, X)), from the range copied once column by
  // column and once row by row.
  void turn(int h, std::int16_t* out) {
    const int side = side_;
    if (!block_loaded_) {
      for (int x = 0; x < side; ++x) {
        const std::uint8_t* line = source_->line(column_ + x) + row_;
        std::int16_t* column = block_.data() + static_cast<std::ptrdiff_t>(x) * side;
        for (int y = 0; y < side; ++y) {
          column[y] = line[y];
          transposed_[static_cast<std::size_t>(y) * side + x] = line[y];
        }
      }
      block_loaded_ = true;
    }
    turn_block(h, side, block_.data(), side, transposed_.data(), out);
  }

  std::vector<std::int16_t> turned_;
  std::vector<std::int16_t> block_;       // the range, column by column
  std::vector<std::int16_t> transposed_;  // and row by row
  bool block_loaded_ = false;
  std::array<std::int16_t, 2 * kCenteredPixels> centered_{};
  std::vector<std::int16_t> oriented_;
  const GrayPlane* source_ = nullptr;
  int row_ = 0;
  int column_ = 0;
  int side_ = 0;
  unsigned loaded_ = 0;
};

// Prefix sums of the pixels and their squares over one square, so that the
// quadrant sums of every range inside it cost four reads. Squares wider than
// kTableSide are read pixel by pixel instead.
class BlockSumTable {
 public:
  static constexpr int kTableSide = 256;

  explicit BlockSumTable(int max_side) {
    const int side = std::min(max_side, kTableSide);
    const std::size_t cells = static_cast<std::size_t>(side + 1) * static_cast<std::size_t>(side + 1);
    sums_.resize(cells);
    squares_.resize(cells);
  }

  // Sums over the square at (row, column); false when it is too wide.
  bool load(const GrayPlane& source, int row, int column, int side) {
    covers_ = side <= kTableSide && static_cast<std::size_t>(side + 1) * (side + 1) <= sums_.size();
    if (!covers_) return false;
    row_ = row;
    column_ = column;
    stride_ = side + 1;
    // Entry [x][y] (x * stride + y) holds the block of columns < x, rows < y.
    std::fill(sums_.begin(), sums_.begin() + stride_, 0);
    std::fill(squares_.begin(), squares_.begin() + stride_, 0);
    for (int x = 0; x < side; ++x) {
      const std::uint8_t* line = source.line(column + x) + row;
      const std::size_t previous = static_cast<std::size_t>(x) * stride_;
      const std::size_t current = previous + stride_;
      sums_[current] = 0;
      squares_[current] = 0;
      std::uint64_t column_sum = 0;
      std::uint64_t column_squares = 0;
      for (int y = 0; y < side; ++y) {
        const std::uint64_t v = line[y];
        column_sum += v;
        column_squares += v * v;
        sums_[current + y + 1] = sums_[previous + y + 1] + column_sum;
        squares_[current + y + 1] = squares_[previous + y + 1] + column_squares;
      }
    }
    return true;
  }

  bool covers() const { return covers_; }

  // The block of rows x columns pixels at (row, column), inside the square.
  BlockSums sums(int row, int column, int rows, int columns) const {
    const std::size_t top = static_cast<std::size_t>(row - row_);
    const std::size_t bottom = top + static_cast<std::size_t>(rows);
    const std::size_t left = static_cast<std::size_t>(column - column_) * stride_;
    const std::size_t right = left + static_cast<std::size_t>(columns) * stride_;
    BlockSums out;
    out.sum = static_cast<double>(sums_[right + bottom] - sums_[left + bottom] -
                                  sums_[right + top] + sums_[left + top]);
    out.sum_squares = static_cast<double>(squares_[right + bottom] - squares_[left + bottom] -
                                          squares_[right + top] + squares_[left + top]);
    return out;
  }

 private:
  std::vector<std::uint64_t> sums_;
  std::vector<std::uint64_t> squares_;
  int row_ = 0;
  int column_ = 0;
  std::size_t stride_ = 0;
  bool covers_ = false;
};

class SquareSearch {
  struct RangeTotals {
    int side;
    double sum;
    double sum_squares;
  };

 public:
  SquareSearch(const Shared& shared, int max_canonical_side, int max_strided_side,
               int max_task_side)
      : shared_(shared), range_(max_canonical_side, max_strided_side), table_(max_task_side) {}

  void run(int row, int column, int side, int depth, FieldList& out) {
    out_ = &out;
    table_.load(shared_.planes.source_plane, row, column, side);
    search_square(row, column, side, depth);
  }

 private:
  void put(int width, int value) {
    out_->emplace_back(static_cast<std::uint8_t>(width), static_cast<std::uint32_t>(value));
  }

  // Fits a candidate that the bound could not rule out; true when it became the best.
  bool try_candidate(const RangeTotals& range, const DomainEntry& entry, std::int64_t product4,
                     Best& best, Bound& bound) const {
    const Comparison fit =
        quantised_fit(range.side * range.side, range.sum, range.sum_squares, entry.sum,
                      entry.sum_squares, static_cast<double>(product4) * 0.25, shared_.settings);
    // As in the reference: an equal error keeps the earlier candidate, and a
    // NaN best (no comparison holds) gives way to any candidate.
    if (fit.error >= best.error) return false;
    best.error = fit.error;
    best.scale_code = fit.scale_code;
    best.offset_code = fit.offset_code;
    bound.set_best(fit.error, fit.numerator);
    return true;
  }

  // A candidate the bound could not rule out, with its P4: fit it and keep
  // it if it is the new best.
  void consider(const DepthDomains& domains, const DepthItems& items, std::size_t i, int h,
                const RangeTotals& range, std::int64_t product4, Bound& bound, Best& best) const {
    const int index = items.entry[i];
    if (try_candidate(range, domains.entries[static_cast<std::size_t>(index)], product4, best,
                      bound)) {
      best.orientation = kCombined.t[h][items.orientation[i]];
      best.entry = index;
    }
  }

  void walk_list(const DepthDomains& domains, const DepthItems& items, int list, int pass, int h,
                 const RangeTotals& range, Bound& bound, Best& best) {
    const ListRun run = items.runs[static_cast<std::size_t>(list)];
    std::size_t i = run.first;
    const std::size_t end = run.first + run.count;
    const int side = range.side;
    const int n = side * side;
    if (items.has_canonical() && n <= kCenteredPixels) {
      walk_centered(domains, items, i, end, pass, h, range, bound, best);
      return;
    }
    const std::int16_t* turned = items.has_canonical() ? range_.turned(pass) : nullptr;
    for (; i < end; ++i) {
      std::int64_t product4 = 0;
      if (turned != nullptr) {
        product4 = dot_contiguous(turned, items.canonical.data() + i * static_cast<std::size_t>(n), n);
      } else {
        product4 = dot_strided(range_.paired(kCombined.t[h][items.orientation[i]]), items.origin[i],
                               side, shared_.groups.length);
      }
      if (bound.cannot_beat_best(items.group_sum[i], items.spread[i], product4)) continue;
      consider(domains, items, i, h, range, product4, bound, best);
    }
  }

  // Small ranges with copied domains: C from one inner product, the bound
  // C^2 <= B (A - ceil(T)) in exact integers.
  void walk_centered(const DepthDomains& domains, const DepthItems& items, std::size_t i,
                     std::size_t end, int pass, int h, const RangeTotals& range, Bound& bound,
                     Best& best) {
    const int n = range.side * range.side;
    const std::int16_t* centered = range_.centered(pass);
    const std::int64_t range_sum = static_cast<std::int64_t>(range.sum);
    const auto product4_of = [&](std::size_t k, std::int64_t cross) {
      return (cross + range_sum * items.group_sum[k]) / n;
    };
#if defined(__SSE2__)
    if (n == 16 || n == 64) {
      // Four candidates at a time while the bound is active.
      while (i + 4 <= end && bound.integer_active()) {
        const std::int16_t* four = items.canonical.data() + i * static_cast<std::size_t>(n);
        const __m128i sums = n == 16 ? dot_times4<16>(centered, four) : dot_times4<64>(centered, four);
        const __m128d slack = _mm_set1_pd(static_cast<double>(bound.slack()) * (1.0 - 1e-12));
        int keep = survivors_of4(sums, items.spread_double.data() + i, slack);
        std::size_t next = i + 4;
        if (keep != 0) {
          std::int32_t cross[4];
          _mm_storeu_si128(reinterpret_cast<__m128i*>(cross), sums);
          // A new best only raises A - ceil(T), so what the mask skipped
          // stays skipped, unless the bound switched off (a NaN best): then
          // the rest of the four go through the plain loop below.
          for (int k = 0; k < 4 && keep != 0; ++k, keep >>= 1) {
            if ((keep & 1) == 0) continue;
            const std::size_t item = i + static_cast<std::size_t>(k);
            if (bound.cannot_beat_best_cross(cross[k], items.spread[item])) continue;
            consider(domains, items, item, h, range, product4_of(item, cross[k]), bound, best);
            if (!bound.integer_active()) {
              next = item + 1;
              break;
            }
          }
        }
        i = next;
      }
    }
#endif
    for (; i < end; ++i) {
      const std::int64_t cross =
          dot_contiguous(centered, items.canonical.data() + i * static_cast<std::size_t>(n), n);
      if (bound.cannot_beat_best_cross(cross, items.spread[i])) continue;
      consider(domains, items, i, h, range, product4_of(i, cross), bound, best);
    }
  }

  Best search_range(const DepthDomains& domains, const DepthItems& items, const RangeTotals& range,
                    const BlockClass& range_class, int negated_range_orientation) {
    const EncoderSettings& settings = shared_.settings;
    const int first_class = settings.fullclass_search != 0 ? 0 : range_class.class_id;
    const int last_class = settings.fullclass_search != 0 ? kClassCount - 1 : range_class.class_id;
    const int first_subclass = settings.subclass_search != 0 ? 0 : range_class.subclass_id;
    const int last_subclass =
        settings.subclass_search != 0 ? kSubclassCount - 1 : range_class.subclass_id;

    Bound bound(items.n, range.sum, range.sum_squares);
    Best best;
    if (is_flat(range)) {
      // Every pixel v: n P - D1 R1 = n v D1 - D1 n v is exactly 0 for every
      // domain (both products exact below 2^53), so every candidate gets
      // scale 0 and the same offset and error, and the first one stays.
      const int list = first_class * kSubclassCount + first_subclass;
      const std::size_t first = items.runs[static_cast<std::size_t>(list)].first;
      const std::int64_t product4 = static_cast<std::int64_t>(range.sum / range.side / range.side) *
                                    items.group_sum[first];
      consider(domains, items, first, range_class.orientation, range, product4, bound, best);
      return best;
    }
    for (int m = first_class; m <= last_class; ++m) {
      for (int u = first_subclass; u <= last_subclass; ++u) {
        walk_list(domains, items, m * kSubclassCount + u, 0, range_class.orientation, range,
                  bound, best);
        if (settings.only_positive == 0) {
          walk_list(domains, items, m * kSubclassCount + negated_subclass(m, u), 1,
                    negated_range_orientation, range, bound, best);
        }
      }
    }
    return best;
  }

  // A range of one grey level, small enough for the argument in search_range.
  static bool is_flat(const RangeTotals& range) {
    const double n = static_cast<double>(range.side) * range.side;
    return n <= 65536.0 && range.sum * range.sum == n * range.sum_squares;
  }

  // classify_block at the pixel level, with the sums from the table: every
  // sum is an exact integer, so the doubles are the same.
  BlockClass classify_range(int row, int column, int side, RangeTotals& range) const {
    if (!table_.covers()) {
      return classify_block(shared_.planes, row, column, side, side, SampleLevel::kPixels,
                            &range.sum, &range.sum_squares);
    }
    const int half = side / 2;
    const BlockSums quadrants[4] = {
        table_.sums(row, column, half, half), table_.sums(row, column + half, half, half),
        table_.sums(row + half, column + half, half, half), table_.sums(row + half, column, half, half)};
    const BlockSums whole = table_.sums(row, column, side, side);
    range.sum = whole.sum;
    range.sum_squares = whole.sum_squares;
    return classify_quadrants(quadrants, side, side, SampleLevel::kPixels);
  }

  void write_record(const DepthDomains& domains, const Best& best) {
    const EncoderSettings& settings = shared_.settings;
    put(settings.scale_bits, best.scale_code);
    put(settings.offset_bits, best.offset_code);
    if (best.scale_code != shared_.zero_scale_code) {
      const DomainEntry& entry = domains.entries[static_cast<std::size_t>(best.entry)];
      put(3, best.orientation);
      put(domains.grid.index_bits, entry.row_index + domains.grid.row_count * entry.column_index);
    }
  }

  void visit_quarters(int row, int column, int side, int depth) {
    const int half = side / 2;
    search_square(row, column, half, depth + 1);
    search_square(row + half, column, half, depth + 1);
    search_square(row, column + half, half, depth + 1);
    search_square(row + half, column + half, half, depth + 1);
  }

  void search_square(int row, int column, int side, int depth) {
    const EncoderSettings& settings = shared_.settings;
    if (depth < settings.min_depth) {
      visit_quarters(row, column, side, depth);
      return;
    }
    if (depth > settings.max_depth) {
      // No grid this deep: a flat record, its offset nearest the mean.
      const BlockSums sums = plane_block_sums(shared_.planes, row, column, side, side);
      put(settings.scale_bits, shared_.zero_scale_code);
      put(settings.offset_bits, flat_offset_code(side * side, sums.sum, settings));
      return;
    }
    const std::size_t level = static_cast<std::size_t>(depth - settings.min_depth);
    const DepthDomains& domains = shared_.pool.depths[level];
    const DepthItems& items = shared_.depths[level];
    RangeTotals range{side, 0.0, 0.0};
    const BlockClass range_class = classify_range(row, column, side, range);
    const int negated = negated_orientation(range_class.class_id, range_class.orientation);
    range_.load(shared_.planes.source_plane, row, column, side, range_class.orientation, negated,
                items.has_canonical(), static_cast<std::int64_t>(range.sum));
    const Best best = search_range(domains, items, range, range_class, negated);

    // A range of one pixel is never split: its quarters would have no pixels.
    if (best.error > settings.tolerance && depth < settings.max_depth && side > 1) {
      put(1, 1);
      visit_quarters(row, column, side, depth);
      return;
    }
    if (depth < settings.max_depth) put(1, 0);
    write_record(domains, best);
  }

  const Shared& shared_;
  RangeSamples16 range_;
  BlockSumTable table_;
  FieldList* out_ = nullptr;
};

// ---------------------------------------------------------------------------
// Independent squares, searched on several threads.

struct Task {
  int row, column, side, depth;
};

// Squares at min_depth (or covering squares already deeper) in stream
// order: nothing is written above min_depth, so each is independent.
void collect_tasks(int row, int column, int side, int depth, int min_depth,
                   std::vector<Task>& tasks) {
  if (depth >= min_depth || side <= 1) {
    tasks.push_back({row, column, side, depth});
    return;
  }
  const int half = side / 2;
  collect_tasks(row, column, half, depth + 1, min_depth, tasks);
  collect_tasks(row + half, column, half, depth + 1, min_depth, tasks);
  collect_tasks(row, column + half, half, depth + 1, min_depth, tasks);
  collect_tasks(row + half, column + half, half, depth + 1, min_depth, tasks);
}

// The pixels of the squares searched so far, told to the progress hook one
// finished square at a time.
class SearchedArea {
 public:
  SearchedArea(const std::vector<Task>& tasks, const ProgressHook& progress)
      : progress_(progress) {
    for (const Task& task : tasks) total_ += static_cast<double>(task.side) * task.side;
  }

  void add(const Task& task) {
    if (!progress_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    done_ += static_cast<double>(task.side) * task.side;
    progress_(total_ > 0.0 ? done_ / total_ : 1.0);
  }

 private:
  const ProgressHook& progress_;
  std::mutex mutex_;
  double total_ = 0.0;
  double done_ = 0.0;
};

}  // namespace

void encode_rectangle_fast(const EncoderSettings& settings, const InputPlanes& planes,
                           const DomainPool& pool, int zero_scale_code, int height, int width,
                           BitWriter& writer, std::size_t canonical_bytes,
                           const ProgressHook& progress) {
  const GroupPlanes groups{planes, planes.group_planes[0].length};
  const std::vector<DepthItems> depths = make_all_items(pool, groups, canonical_bytes);
  const Shared shared{settings, planes, pool, groups, depths, zero_scale_code};
  int max_canonical_side = 1;
  int max_strided_side = 1;
  for (const DepthItems& items : depths) {
    int& side = items.has_canonical() ? max_canonical_side : max_strided_side;
    side = std::max(side, items.side);
  }

  std::vector<Task> tasks;
  cover_rectangle(0, 0, height, width, pool.top_exponent, [&](const CoverSquare& square) {
    collect_tasks(square.row, square.column, square.side, square.depth, settings.min_depth, tasks);
  });

  int max_task_side = 1;
  for (const Task& task : tasks) max_task_side = std::max(max_task_side, task.side);

  std::vector<FieldList> fields(tasks.size());
  const int task_count = static_cast<int>(tasks.size());
  const int threads = thread_count(settings.threads);
  SearchedArea searched(tasks, progress);
  // Each worker's search state, made on its first square; memory running
  // out there or in a search stops every worker and reaches the caller.
  std::vector<std::optional<SquareSearch>> searches(
      static_cast<std::size_t>(worker_count(task_count, threads)));
  parallel_for(task_count, threads, [&](int i, int worker) {
    std::optional<SquareSearch>& search = searches[static_cast<std::size_t>(worker)];
    if (!search) search.emplace(shared, max_canonical_side, max_strided_side, max_task_side);
    const Task& task = tasks[static_cast<std::size_t>(i)];
    search->run(task.row, task.column, task.side, task.depth, fields[static_cast<std::size_t>(i)]);
    searched.add(task);
  });
  for (const FieldList& list : fields) {
    for (const auto& field : list) writer.put_bits(field.first, field.second);
  }
}

}  // namespace qln
