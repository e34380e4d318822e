// The fast search of one square: candidates walked in the reference's
// order, their products from the candidate tables, the bound before every fit.
#include "encoder/fast/square_search.h"

#include <cstddef>

#include "encoder/block_classifier.h"
#include "encoder/fast/bound.h"
#include "encoder/fast/exact_limits.h"
#include "encoder/fast/sample_products.h"
#include "encoder/fast/turn_block.h"
#include "encoder/range_comparison.h"
#include "encoder/search_tables.h"

namespace qln::fast {
namespace {

// The walk of one square over a worker's range copies and block sums: the
// quadtree, the search of each range, and its fields appended to a list.
class SquareWalk {
  struct RangeTotals {
    int side;
    double sum;
    double sum_squares;
  };

 public:
  SquareWalk(const Shared& shared, RangeSamples16& range, const BlockSumTable& table,
             FieldList& out)
      : shared_(shared), range_(range), table_(table), out_(&out) {}

 private:
  void put(int width, int value) {
    out_->emplace_back(static_cast<std::uint8_t>(width), static_cast<std::uint32_t>(value));
  }

  // Fits a candidate that the bound could not rule out; true when it became the best.
  bool try_candidate(const RangeTotals& range, const DomainEntry& entry, std::int64_t product4,
                     Best& best, Bound& bound) const {
    const Comparison fit =
        shared_.fits.fit(range.side * range.side, range.sum, range.sum_squares, entry.sum,
                         entry.sum_squares, static_cast<double>(product4) * 0.25);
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
        product4 = dot_samples(turned, items.canonical.data() + i * static_cast<std::size_t>(n), n);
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
    const std::size_t item_count = items.entry.size();
#if QLN_HAVE_SSE2
    const bool four_at_once = (n == 16 || n == 64) && simd_enabled();
    const bool wide = four_at_once && sample_products_avx2_enabled();
#endif
    while (i < end) {
#if QLN_HAVE_SSE2
      // Four products at once wherever four items follow in the table (past
      // the list's end too: those products are left unread).
      if (four_at_once && i + 4 <= item_count) {
        const std::int16_t* four = items.canonical.data() + i * static_cast<std::size_t>(n);
        const __m128i sums = four_products(wide, n, centered, four);
        std::int32_t cross[4];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(cross), sums);
        if (i + 4 <= end && bound.integer_active()) {
          // Four candidates of the list judged at once while the bound is active.
          const __m128d slack = _mm_set1_pd(static_cast<double>(bound.slack()) * (1.0 - 1e-12));
          int keep = survivors_of4(sums, items.spread_double.data() + i, slack);
          std::size_t next = i + 4;
          // A new best only raises A - ceil(T), so what the mask skipped
          // stays skipped, unless the bound switched off (a NaN best): then
          // the rest of the four are judged one by one.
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
          i = next;
          continue;
        }
        // The last few of the list, or the bound off: one by one.
        const std::size_t first = i;
        const std::size_t stop = std::min(end, i + 4);
        for (; i < stop; ++i) {
          const std::int64_t c = cross[i - first];
          if (bound.cannot_beat_best_cross(c, items.spread[i])) continue;
          consider(domains, items, i, h, range, product4_of(i, c), bound, best);
        }
        continue;
      }
#endif
      const std::int64_t cross =
          dot_contiguous(centered, items.canonical.data() + i * static_cast<std::size_t>(n), n);
      if (!bound.cannot_beat_best_cross(cross, items.spread[i])) {
        consider(domains, items, i, h, range, product4_of(i, cross), bound, best);
      }
      ++i;
    }
  }

  Best search_range(const DepthDomains& domains, const DepthItems& items, const RangeTotals& range,
                    const BlockClass& range_class, int negated_range_orientation) {
    const EncoderSettings& settings = shared_.settings;
    const auto [first_class, last_class, first_subclass, last_subclass] =
        classes_searched(settings, range_class);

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

 public:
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

 private:
  const Shared& shared_;
  RangeSamples16& range_;
  const BlockSumTable& table_;
  FieldList* out_;
};

}  // namespace

void SquareSearch::run(int row, int column, int side, int depth, FieldList& out) {
  // The smallest block classified: a quadrant of a range at the deepest depth.
  int cell_side = side;
  for (int d = depth; d <= shared_.settings.max_depth && cell_side > 1; ++d) cell_side /= 2;
  table_.load(shared_.planes.source_plane, row, column, side, cell_side);
  SquareWalk(shared_, range_, table_, out).search_square(row, column, side, depth);
}

}  // namespace qln::fast
