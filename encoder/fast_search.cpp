// Fast quadtree search: integer inner products, a lower bound that skips the
// quantised fit of candidates that cannot win, and squares searched on
// several threads with their records written back in stream order.
//
// Exactness. The reference walk keeps the first candidate, in search order,
// whose computed error is smallest. This search walks the same candidates in
// the same order and differs in two ways only:
//  - The inner product P is summed in integers: a range pixel is an integer
//    and a decimated sample is a quarter of an integer group sum G, so
//    P4 = sum(R * G) = 4 * P exactly, and P4 * 0.25 is the very double the
//    reference's (exact) floating-point sum gives. The quantised fit is then
//    the reference's own function on the same doubles.
//  - A candidate is skipped when its least-squares error already proves that
//    the quantised error cannot be below the best so far (see
//    cannot_beat_best). Skipped candidates would not have replaced the best.
#include "encoder/fast_search.h"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "encoder/block_classifier.h"
#include "encoder/quadtree_search.h"
#include "encoder/range_comparison.h"
#include "stream/stream_format.h"

namespace qln {
namespace {

// ---------------------------------------------------------------------------
// Integer planes and per-depth candidate tables, built once per encoding.

// The four half images as group sums (4 x the mean, 0..1020), same layout.
struct GroupPlanes {
  int length = 0;  // values per line (half-image rows)
  std::array<std::vector<std::int16_t>, 4> values;
};

// Ranges of up to this many pixels keep every product of the bound in 64 bits.
constexpr std::int64_t kBoundedPixels = std::int64_t{1} << 20;

// What the inner loop needs of one domain entry, packed together.
struct Candidate {
  std::int32_t first_value = 0;  // offset of sample (0, 0) in its group plane
  std::uint8_t parity = 0;       // which group plane
  std::uint8_t orientation = 0;
  std::int64_t group_sum = 0;    // sum of G over the domain (4 x entry.sum)
  std::int64_t spread = 0;       // n * sum(G^2) - group_sum^2 (16 n^2 x its variance)
};

struct DepthCandidates {
  std::vector<Candidate> candidates;  // same indexes as DepthDomains::entries
};

GroupPlanes make_group_planes(const InputPlanes& planes) {
  GroupPlanes groups;
  groups.length = planes.half_images[0].length;
  for (int k = 0; k < 4; ++k) {
    const std::vector<double>& half = planes.half_images[static_cast<std::size_t>(k)].values;
    std::vector<std::int16_t>& out = groups.values[static_cast<std::size_t>(k)];
    out.resize(half.size());
    for (std::size_t i = 0; i < half.size(); ++i) {
      out[i] = static_cast<std::int16_t>(half[i] * 4.0);
    }
  }
  return groups;
}

DepthCandidates make_depth_candidates(const DepthDomains& depth, int length) {
  const DomainGrid& grid = depth.grid;
  const std::int64_t n = static_cast<std::int64_t>(grid.range_size) * grid.range_size;
  DepthCandidates out;
  out.candidates.resize(depth.entries.size());
  for (std::size_t i = 0; i < depth.entries.size(); ++i) {
    const DomainEntry& entry = depth.entries[i];
    const int top = entry.row_index * grid.row_step;
    const int left = entry.column_index * grid.column_step;
    Candidate& c = out.candidates[i];
    c.parity = static_cast<std::uint8_t>(2 * (top % 2) + left % 2);
    c.first_value = (left / 2) * length + top / 2;
    c.orientation = static_cast<std::uint8_t>(entry.orientation);
    // The entry's sums are exact multiples of 1/4 and 1/16.
    c.group_sum = std::llround(entry.sum * 4.0);
    // Only ranges of up to 2^20 pixels use the bound (64-bit products).
    if (n <= kBoundedPixels) {
      const std::int64_t group_squares = std::llround(entry.sum_squares * 16.0);
      c.spread = n * group_squares - c.group_sum * c.group_sum;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The range under every orientation, in the domain's sample layout.

// oriented[t][X * side + Y] is the range pixel that orientation t pairs with
// domain sample D(Y, X), so P under t is a column-by-column inner product.
class OrientedRange {
 public:
  explicit OrientedRange(int max_side)
      : values_(8 * static_cast<std::size_t>(max_side) * static_cast<std::size_t>(max_side)) {}

  void load(const GrayPlane& source, int row, int column, int side) {
    side_ = side;
    const std::size_t n = static_cast<std::size_t>(side) * side;
    const int m = side - 1;
    std::int16_t* o = values_.data();
    for (int x = 0; x < side; ++x) {
      const std::uint8_t* line = source.line(column + x) + row;
      for (int y = 0; y < side; ++y) {
        const std::int16_t v = line[y];
        // (Y, X) paired with range pixel (y, x) under each orientation.
        o[0 * n + static_cast<std::size_t>(x * side + y)] = v;            // D(y, x)
        o[1 * n + static_cast<std::size_t>((m - y) * side + x)] = v;      // D(x, m - y)
        o[2 * n + static_cast<std::size_t>((m - x) * side + m - y)] = v;  // D(m - y, m - x)
        o[3 * n + static_cast<std::size_t>(y * side + m - x)] = v;        // D(m - x, y)
        o[4 * n + static_cast<std::size_t>(y * side + x)] = v;            // D(x, y)
        o[5 * n + static_cast<std::size_t>((m - x) * side + y)] = v;      // D(y, m - x)
        o[6 * n + static_cast<std::size_t>((m - y) * side + m - x)] = v;  // D(m - x, m - y)
        o[7 * n + static_cast<std::size_t>(x * side + m - y)] = v;        // D(m - y, x)
      }
    }
  }

  const std::int16_t* under(int t) const {
    return values_.data() + static_cast<std::size_t>(t) * side_ * side_;
  }

 private:
  std::vector<std::int16_t> values_;
  int side_ = 0;
};

// sum over X < side, Y < side of r[X * side + Y] * d[X * stride + Y].
// Column sums fit 32 bits for every side up to 2048 (2048 * 255 * 1020).
std::int64_t product_generic(const std::int16_t* r, const std::int16_t* d, int side, int stride) {
  std::int64_t total = 0;
  for (int x = 0; x < side; ++x) {
    std::int32_t column = 0;
    const std::int16_t* rc = r + static_cast<std::ptrdiff_t>(x) * side;
    const std::int16_t* dc = d + static_cast<std::ptrdiff_t>(x) * stride;
    for (int y = 0; y < side; ++y) column += static_cast<std::int32_t>(rc[y]) * dc[y];
    total += column;
  }
  return total;
}

#if defined(__SSE2__)
std::int32_t horizontal_sum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}

// Side 4: two columns of four samples per register.
std::int64_t product_side4(const std::int16_t* r, const std::int16_t* d, int stride) {
  const auto column = [d, stride](int x) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + static_cast<std::ptrdiff_t>(x) * stride));
  };
  const __m128i d01 = _mm_unpacklo_epi64(column(0), column(1));
  const __m128i d23 = _mm_unpacklo_epi64(column(2), column(3));
  const __m128i r01 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r));
  const __m128i r23 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 8));
  return horizontal_sum(_mm_add_epi32(_mm_madd_epi16(r01, d01), _mm_madd_epi16(r23, d23)));
}

// Side 8: one column of eight samples per register.
std::int64_t product_side8(const std::int16_t* r, const std::int16_t* d, int stride) {
  __m128i sum = _mm_setzero_si128();
  for (int x = 0; x < 8; ++x) {
    const __m128i dc =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + static_cast<std::ptrdiff_t>(x) * stride));
    const __m128i rc = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 8 * x));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(rc, dc));
  }
  return horizontal_sum(sum);
}
#endif

std::int64_t group_product(const std::int16_t* r, const std::int16_t* d, int side, int stride) {
#if defined(__SSE2__)
  if (side == 4) return product_side4(r, d, stride);
  if (side == 8) return product_side8(r, d, stride);
#endif
  return product_generic(r, d, side, stride);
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
// candidate and 1e-9 A cover both with room to spare.

struct Bound {
  std::int64_t n = 0;
  std::int64_t range_sum = 0;
  double a = 0.0;
  double threshold = std::numeric_limits<double>::infinity();  // n (X'_best + margin) + slack
  bool usable = false;  // false for ranges whose products could overflow 64 bits

  void set_best(double best_error, double best_numerator) {
    // A best error of NaN (a numerator rounded below 0) is replaced by every
    // later candidate, so nothing may be skipped: a NaN threshold skips nothing.
    if (std::isnan(best_error)) {
      threshold = std::numeric_limits<double>::quiet_NaN();
      return;
    }
    threshold = static_cast<double>(n) * (best_numerator + 1e-6 * static_cast<double>(n)) +
                1e-9 * a + 1e-9;
  }
};

bool cannot_beat_best(const Bound& bound, const Candidate& c, std::int64_t product4) {
  const double spread = static_cast<double>(c.spread);
  if (c.spread == 0) return bound.a >= bound.threshold;
  const double cross = static_cast<double>(bound.n * product4 - bound.range_sum * c.group_sum);
  return bound.a * spread - cross * cross >= bound.threshold * spread;
}

// ---------------------------------------------------------------------------
// The search of one range and the quadtree walk, writing into a field list.

// Fields of one part of the stream, replayed into the file's writer in order.
using FieldList = std::vector<std::pair<std::uint8_t, std::uint32_t>>;

struct Shared {
  const EncoderSettings& settings;
  const InputPlanes& planes;
  const DomainPool& pool;
  const GroupPlanes& groups;
  const std::vector<DepthCandidates>& depths;
  int zero_scale_code;
};

struct Best {
  double error = 1.0e10;
  double numerator = std::numeric_limits<double>::infinity();
  int scale_code = 0;
  int offset_code = 0;
  int orientation = 0;
  int entry = 0;
};

class SquareSearch {
  struct RangeTotals {
    int side;
    double sum;
    double sum_squares;
  };

 public:
  SquareSearch(const Shared& shared, int max_side) : shared_(shared), oriented_(max_side) {}

  void run(int row, int column, int side, int depth, FieldList& out) {
    out_ = &out;
    search_square(row, column, side, depth);
  }

 private:
  void put(int width, int value) {
    out_->emplace_back(static_cast<std::uint8_t>(width), static_cast<std::uint32_t>(value));
  }

  void walk_list(const DepthDomains& domains, const DepthCandidates& depth,
                 const std::vector<int>& list, int range_orientation, const RangeTotals& range,
                 Bound& bound, Best& best) const {
    const std::vector<std::int16_t>* planes = shared_.groups.values.data();
    const int stride = shared_.groups.length;
    const int side = range.side;
    for (const int index : list) {
      const Candidate& c = depth.candidates[static_cast<std::size_t>(index)];
      const int t = combine_orientation(range_orientation, c.orientation);
      const std::int64_t product4 = group_product(
          oriented_.under(t), planes[c.parity].data() + c.first_value, side, stride);
      if (bound.usable && cannot_beat_best(bound, c, product4)) continue;
      const DomainEntry& entry = domains.entries[static_cast<std::size_t>(index)];
      const Comparison fit =
          quantised_fit(side * side, range.sum, range.sum_squares, entry.sum, entry.sum_squares,
                        static_cast<double>(product4) * 0.25, shared_.settings);
      if (!(fit.error >= best.error)) {
        best.error = fit.error;
        best.numerator = fit.numerator;
        best.scale_code = fit.scale_code;
        best.offset_code = fit.offset_code;
        best.orientation = t;
        best.entry = index;
        bound.set_best(fit.error, fit.numerator);
      }
    }
  }

  Best search_range(const DepthDomains& domains, const DepthCandidates& depth,
                    const RangeTotals& range, const BlockClass& range_class) const {
    const EncoderSettings& settings = shared_.settings;
    const int first_class = settings.fullclass_search != 0 ? 0 : range_class.class_id;
    const int last_class = settings.fullclass_search != 0 ? kClassCount - 1 : range_class.class_id;
    const int first_subclass = settings.subclass_search != 0 ? 0 : range_class.subclass_id;
    const int last_subclass =
        settings.subclass_search != 0 ? kSubclassCount - 1 : range_class.subclass_id;
    const int negated_range_orientation =
        negated_orientation(range_class.class_id, range_class.orientation);

    Bound bound;
    bound.n = static_cast<std::int64_t>(range.side) * range.side;
    // Beyond 2^20 pixels n * sum(G^2) could leave 64 bits; such ranges
    // (side 2048) are few and are compared without the bound.
    bound.usable = bound.n <= kBoundedPixels;
    bound.range_sum = static_cast<std::int64_t>(range.sum);
    const std::int64_t range_squares = static_cast<std::int64_t>(range.sum_squares);
    bound.a = static_cast<double>(bound.n * range_squares - bound.range_sum * bound.range_sum);

    Best best;
    for (int m = first_class; m <= last_class; ++m) {
      for (int u = first_subclass; u <= last_subclass; ++u) {
        walk_list(domains, depth, domains.list(m, u), range_class.orientation, range, bound, best);
        if (settings.only_positive == 0) {
          walk_list(domains, depth, domains.list(m, negated_subclass(m, u)),
                    negated_range_orientation, range, bound, best);
        }
      }
    }
    return best;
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
    RangeTotals range{side, 0.0, 0.0};
    const BlockClass range_class = classify_block(shared_.planes, row, column, side, side,
                                                  SampleLevel::kPixels, &range.sum,
                                                  &range.sum_squares);
    oriented_.load(shared_.planes.source_plane, row, column, side);
    const Best best = search_range(domains, shared_.depths[level], range, range_class);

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
  OrientedRange oriented_;
  FieldList* out_ = nullptr;
};

// ---------------------------------------------------------------------------
// Independent squares and the threads that search them.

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

int thread_count(int requested, std::size_t tasks) {
  int count = requested;
  if (count <= 0) count = static_cast<int>(std::thread::hardware_concurrency());
  if (count <= 0) count = 1;
  count = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(count), tasks));
  return std::max(count, 1);
}

}  // namespace

void encode_rectangle_fast(const EncoderSettings& settings, const InputPlanes& planes,
                           const DomainPool& pool, int zero_scale_code, int height, int width,
                           BitWriter& writer) {
  const GroupPlanes groups = make_group_planes(planes);
  std::vector<DepthCandidates> depths;
  depths.reserve(pool.depths.size());
  for (const DepthDomains& depth : pool.depths) {
    depths.push_back(make_depth_candidates(depth, groups.length));
  }
  const Shared shared{settings, planes, pool, groups, depths, zero_scale_code};

  std::vector<Task> tasks;
  cover_rectangle(0, 0, height, width, pool.top_exponent, [&](const CoverSquare& square) {
    collect_tasks(square.row, square.column, square.side, square.depth, settings.min_depth, tasks);
  });
  int max_side = 1;
  for (const Task& task : tasks) max_side = std::max(max_side, task.side);

  std::vector<FieldList> fields(tasks.size());
  const int threads = thread_count(settings.threads, tasks.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::exception_ptr> failures(static_cast<std::size_t>(threads));
  const auto work = [&](std::exception_ptr& failure) {
    try {
      SquareSearch search(shared, max_side);
      for (std::size_t i = next++; i < tasks.size(); i = next++) {
        search.run(tasks[i].row, tasks[i].column, tasks[i].side, tasks[i].depth, fields[i]);
      }
    } catch (...) {
      // Memory ran out: the other threads stop at their next square.
      next = tasks.size();
      failure = std::current_exception();
    }
  };
  {
    std::vector<std::thread> helpers;
    helpers.reserve(static_cast<std::size_t>(threads - 1));
    for (int i = 1; i < threads; ++i) {
      try {
        helpers.emplace_back(work, std::ref(failures[static_cast<std::size_t>(i)]));
      } catch (const std::system_error&) {
        break;  // fewer threads than asked: the others take more squares
      }
    }
    work(failures[0]);
    for (std::thread& helper : helpers) helper.join();
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  for (const FieldList& list : fields) {
    for (const auto& field : list) writer.put_bits(field.first, field.second);
  }
}

}  // namespace qln
