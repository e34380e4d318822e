// Block matching for format 2: every block shape, every position, within a window.
#include "encoder/format2/block_matching.h"

#include <algorithm>
#include <cmath>

#include "encoder/format2/domain_window.h"
#include "kernels/block_dot.h"
#include "kernels/parallel_for.h"
#include "kernels/simd.h"
#include "stream/stream2_codes.h"

namespace qln {
namespace {

// Sums of the half-size picture and of its squares over any rectangle.
class HalfSums {
 public:
  // Both tables carry an extra row and column of zeros at the top and left, so box needs no
  // special case for a rectangle that touches the picture's edge.
  explicit HalfSums(const Padded2& p) : w_(p.padded_width / 2), h_(p.padded_height / 2) {
    sum_.assign(static_cast<std::size_t>(w_ + 1) * (h_ + 1), 0);
    square_.assign(sum_.size(), 0);
    // Each entry is the one above it plus the running total of the current row, so one pass fills
    // both tables. The totals are 64-bit because squares of 8-bit values can pass the signed
    // 32-bit range after about 33,000 pixels.
    for (int y = 0; y < h_; ++y) {
      std::int64_t row = 0, row_square = 0;
      for (int x = 0; x < w_; ++x) {
        const std::int64_t v = p.half[static_cast<std::size_t>(y) * w_ + x];
        row += v;
        row_square += v * v;
        sum_[at(x + 1, y + 1)] = sum_[at(x + 1, y)] + row;
        square_[at(x + 1, y + 1)] = square_[at(x + 1, y)] + row_square;
      }
    }
  }
  std::int64_t sum(int x, int y, int w, int h) const { return box(sum_, x, y, w, h); }
  std::int64_t square(int x, int y, int w, int h) const { return box(square_, x, y, w, h); }

 private:
  std::size_t at(int x, int y) const { return static_cast<std::size_t>(y) * (w_ + 1) + x; }
  // Takes the total up to the far corner, removes the strips to the left and above, and adds back
  // the corner removed twice. For x=2, y=1, w=4, h=2 it reads the entries at (6,3), (2,3), (6,1)
  // and (2,1).
  std::int64_t box(const std::vector<std::int64_t>& t, int x, int y, int w, int h) const {
    return t[at(x + w, y + h)] - t[at(x, y + h)] - t[at(x + w, y)] + t[at(x, y)];
  }
  int w_, h_;
  std::vector<std::int64_t> sum_, square_;
};

// For every domain of one size in the half-size picture: its mean and the
// inverse of its variance (0 for a flat domain), for screening candidates.
// One object serves every shape in turn, so that its tables are allocated
// once, at the first (smallest, most numerous) shape's size.
class DomainStats {
 public:
  // Sizes the tables for domains of dw x dh; then compute_rows fills them.
  void resize(const Padded2& p, int dw, int dh) {
    width_ = p.padded_width / 2 - dw + 1;
    dw_ = dw;
    dh_ = dh;
    rows_ = std::max(0, p.padded_height / 2 - dh + 1);
    if (width_ <= 0) rows_ = 0;
    mean_.resize(static_cast<std::size_t>(width_) * rows_);
    inverse_variance_.resize(mean_.size());
    sum_.resize(mean_.size());
    variance_.resize(mean_.size());
  }
  int rows() const { return rows_; }
  // Rows first..last - 1 of the tables, which callers may share out.
  void compute_rows(const HalfSums& sums, int first, int last) {
    const int dw = dw_, dh = dh_;
    const double n = static_cast<double>(dw) * dh;
    const double per_pixel = 1.0 / (dw * dh);
    for (int y = first; y < last; ++y) {
      for (int x = 0; x < width_; ++x) {
        const double ds = static_cast<double>(sums.sum(x, y, dw, dh));
        const double variance = static_cast<double>(sums.square(x, y, dw, dh)) - ds * ds / n;
        const std::size_t at = static_cast<std::size_t>(y) * width_ + x;
        mean_[at] = static_cast<float>(ds / n);
        inverse_variance_[at] = variance > 0.5 ? static_cast<float>(1.0 / variance) : 0.0f;
        sum_[at] = ds;
        // As fit() takes it from the sums, operation for operation.
        variance_[at] = static_cast<double>(sums.square(x, y, dw, dh)) - ds * ds * per_pixel;
      }
    }
  }
  bool fits(int dw, int dh) const { return dw == dw_ && dh == dh_; }
  int width() const { return width_; }
  // Row y of the means and of the inverse variances, indexed by x.
  const float* mean_row(int y) const { return mean_.data() + static_cast<std::size_t>(y) * width_; }
  const float* inverse_variance_row(int y) const {
    return inverse_variance_.data() + static_cast<std::size_t>(y) * width_;
  }
  // The domain's sum and its variance as fit() computes them from the sums.
  double sum(int x, int y) const { return sum_[static_cast<std::size_t>(y) * width_ + x]; }
  double variance(int x, int y) const {
    return variance_[static_cast<std::size_t>(y) * width_ + x];
  }

 private:
  int width_ = 0, rows_ = 0, dw_ = 0, dh_ = 0;
  std::vector<float> mean_, inverse_variance_;
  std::vector<double> sum_, variance_;
};

// The block's pixels laid out as a domain of orientation o reads them:
// line l, column c of the domain feeds the block pixel the decoder maps it to.
void orient_block(const std::int16_t* block, int w, int h, int o, std::int16_t* out) {
  // Bit 4 of the orientation swaps rows and columns, bit 1 mirrors across and bit 2 mirrors down.
  // A turned domain is therefore h wide and w high.
  const bool turn = (o & 4) != 0;
  const int dw = turn ? h : w;
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const int ii = (o & 1) ? w - 1 - i : i;
      const int jj = (o & 2) ? h - 1 - j : j;
      const int column = turn ? jj : ii, line = turn ? ii : jj;
      out[line * dw + column] = block[j * w + i];
    }
  }
}


// The block's sum and energy about its mean, its pixels copied to `block`.
void read_block(const Padded2& p, int x, int y, int w, int h, std::int16_t* block, BlockMatch2* m) {
  std::int64_t s = 0, ss = 0;
  for (int j = 0; j < h; ++j) {
    // Blocks come from the full-size pixels, while domains come from p.half; x and y are padded
    // coordinates, so a block may reach past the picture's edge.
    const std::int16_t* row = p.pixels.data() + static_cast<std::size_t>(y + j) * p.padded_width + x;
    for (int i = 0; i < w; ++i) {
      block[j * w + i] = row[i];
      s += row[i];
      ss += row[i] * row[i];
    }
  }
  m->sum = static_cast<float>(s);
  // The energy is worked out from the whole-number sums in double and rounded to float only when
  // stored, which avoids subtracting two already rounded large numbers.
  m->energy = static_cast<float>(static_cast<double>(ss) - static_cast<double>(s) * s / (w * h));
}

// A map and the error it leaves.
struct FittedMap {
  MapCandidate2 map;
  double error = 0.0;
};

// A domain's size and the scale codes, with the inverses a fit multiplies
// by: both are powers of two, so that multiplying by the inverse is
// dividing, exactly.
struct FitShape {
  FitShape(int domain_width, int domain_height, int scale_bits)
      : dw(domain_width),
        dh(domain_height),
        per_pixel(1.0 / (dw * dh)),
        levels(static_cast<double>(1 << scale_bits)),
        per_level(1.0 / levels) {}
  int dw, dh;
  double per_pixel;
  double levels, per_level;
};

// Fits the oriented block to the domain at (dx, dy) from the domain's sum
// ds and its variance: covariance, variance, the rounded scale code and
// the error it leaves (code 0 when none helps).
FittedMap fit_domain(double ds, double variance, std::int32_t raw, double sum, double energy, int o,
                     int dx, int dy, const FitShape& shape) {
  FittedMap fitted;
  fitted.error = energy;
  MapCandidate2& c = fitted.map;
  c.orientation = static_cast<std::int8_t>(o);
  c.domain_x = static_cast<std::int16_t>(dx);
  c.domain_y = static_cast<std::int16_t>(dy);
  if (variance <= 0.0) return fitted;
  const double covariance = static_cast<double>(raw) - sum * ds * shape.per_pixel;
  const int code = static_cast<int>(
      std::floor(std::max(-1.0, std::min(1.0, covariance / variance)) * shape.levels + 0.5));
  c.covariance = static_cast<float>(covariance);
  c.variance = static_cast<float>(variance);
  c.scale = static_cast<std::int8_t>(code);
  if (code != 0) {
    const double scale = code * shape.per_level;
    fitted.error = energy - 2.0 * scale * covariance + scale * scale * variance;
  }
  return fitted;
}

FittedMap fit(const HalfSums& sums, std::int32_t raw, double sum, double energy, int o, int dx,
              int dy, const FitShape& shape) {
  const std::int64_t ds = sums.sum(dx, dy, shape.dw, shape.dh);
  const double variance = static_cast<double>(sums.square(dx, dy, shape.dw, shape.dh)) -
                          static_cast<double>(ds) * ds * shape.per_pixel;
  return fit_domain(static_cast<double>(ds), variance, raw, sum, energy, o, dx, dy, shape);
}

// The product of the oriented block with the domain at (dx, dy).
std::int32_t domain_dot(const Padded2& p, const std::int16_t* oriented, int dx, int dy, int dw, int dh) {
  const int half_w = p.padded_width / 2;
  return block_dot(oriented, dw, dh, p.half.data() + static_cast<std::size_t>(dy) * half_w + dx, half_w);
}

// Domains narrower than this have their products taken a row of windows at
// a time, outside the window screen (a step over 1).
constexpr int kRowProductWidth = 4;

// Bit i set for each of the first `count` bounds over the threshold.
std::uint64_t over_threshold(const float* bounds, int count, float threshold) {
  std::uint64_t over = 0;
#if QLN_BLOCK_DOT_SSE2
  if (simd_enabled()) {
    // The bounds run on to a multiple of 16, whatever they hold past count.
    const __m128 t = _mm_set1_ps(threshold);
    for (int i = 0; i < count; i += 4) {
      over |= static_cast<std::uint64_t>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(bounds + i), t)))
              << i;
    }
    return count >= 64 ? over : over & ((std::uint64_t{1} << count) - 1);
  }
#endif
  for (int i = 0; i < count; ++i) {
    if (bounds[i] > threshold) over |= std::uint64_t{1} << i;
  }
  return over;
}

// The lowest set bit's index; bits != 0.
inline int lowest_bit(std::uint64_t bits) {
#if defined(__GNUC__)
  return __builtin_ctzll(bits);
#else
  int i = 0;
  while ((bits & 1) == 0) bits >>= 1, ++i;
  return i;
#endif
}

void match_block(const Padded2& p, const DomainStats* stats[2], bool screen, int x, int y,
                 int w_log2, int h_log2, int scale_bits, const SearchEffort2& effort,
                 std::vector<std::int16_t>& block, std::vector<std::int16_t>& turned,
                 std::vector<std::int32_t>& products, WindowScreen2& screened, BlockMatch2* m) {
  const int w = 1 << w_log2, h = 1 << h_log2;
  read_block(p, x, y, w, h, block.data(), m);
  m->count = 0;
  if (m->energy <= 0.0f) return;
  const int pixels = w * h;
  const int radius =
      pixels <= kSmallBlockPixels2 ? std::min(effort.small_radius, effort.radius) : effort.radius;
  int orientations = effort.orientations;
  if (pixels <= kSmallBlockPixels2) {
    orientations = std::min(orientations, effort.small_orientations);
  } else if (pixels <= kSmallerBlockPixels2) {
    orientations = std::min(orientations, effort.smaller_orientations);
  }
  const int step =
      pixels >= kLargeBlockPixels2 ? std::max(effort.step, effort.large_step) : effort.step;
  const double energy = m->energy, sum = m->sum;
  const int half_w = p.padded_width / 2, half_h = p.padded_height / 2;
  MapCandidate2 best[kRings2];
  // The error a candidate must beat in each ring; rings nest, so these
  // never rise from one ring to the next.
  double bar[kRings2] = {energy, energy, energy};
  // What the least possible error must stay under to be fitted: the bar
  // with a margin for rounding.
  const auto limit_of = [](double b) { return b * (1.0 + 1e-5) + 1e-3; };
  double limit[kRings2] = {limit_of(energy), limit_of(energy), limit_of(energy)};
  // The window screen's thresholds for the limits.
  float threshold[kRings2];
  for (float& t : threshold) t = screen_threshold2(energy, limit_of(energy));
  bool found[kRings2] = {false, false, false};
  // The innermost ring a domain this far from home lies in.
  const auto ring_of = [](int reach) {
    return reach <= kRingReach2[0] ? 0 : (reach <= kRingReach2[1] ? 1 : 2);
  };
  // Where a domain comes in the order of the search: orientation, row,
  // column.
  const auto order_of = [](int o, int dx, int dy) {
    return static_cast<std::uint64_t>(o) << 40 | static_cast<std::uint64_t>(dy) << 20 |
           static_cast<std::uint64_t>(dx);
  };
  std::uint64_t best_order[kRings2] = {0, 0, 0};
  // A fitted map becomes the best of its ring and of every ring around it
  // whose bar it beats, or whose bar it equals coming earlier in the order:
  // the first of the least errors in that order is kept, whichever order
  // the domains are fitted in.
  const auto keep = [&](const FittedMap& c, int ring, std::uint64_t order) {
    for (int r = ring; r < kRings2; ++r) {
      if (c.error < bar[r] || (found[r] && c.error == bar[r] && order < best_order[r])) {
        best[r] = c.map;
        best_order[r] = order;
        bar[r] = c.error;
        limit[r] = limit_of(c.error);
        threshold[r] = screen_threshold2(energy, limit[r]);
        found[r] = true;
      }
    }
  };
  for (int o = 0; o < orientations; ++o) {
    int dw, dh;
    domain_size(w_log2, h_log2, o, &dw, &dh);
    if (dw > half_w || dh > half_h) continue;
    const DomainStats& domains = *stats[(o & 4) ? 1 : 0];
    const FitShape fit_shape(dw, dh, scale_bits);
    orient_block(block.data(), w, h, o, turned.data());
    const int home_x = domain_home(x, w, dw, half_w), home_y = domain_home(y, h, dh, half_h);
    // The window, its first row and column on the lattice through home.
    const int x1 = std::min(half_w - dw, home_x + radius);
    const int y1 = std::min(half_h - dh, home_y + radius);
    const int x0 = home_x - (lattice_positions2(std::min(radius, home_x), step) - 1) * step;
    const int y0 = home_y - (lattice_positions2(std::min(radius, home_y), step) - 1) * step;
    const bool by_rows = step == 1 && dw <= kRowProductWidth && x1 >= x0;
    // The screen of the whole window at once; its domains along a row and
    // down a column.
    const int columns = lattice_positions2(x1 - x0, step);
    const int rows = lattice_positions2(y1 - y0, step);
    const bool row_screen = screen && x1 >= x0 && columns <= kWindowRow2 && rows <= kWindowRow2;
    if (by_rows && !row_screen) products.resize(static_cast<std::size_t>(x1 - x0 + 8) / 8 * 8);
    if (row_screen) {
      DomainWindow2 window;
      window.block = turned.data();
      window.dw = dw;
      window.dh = dh;
      window.half = p.half.data();
      window.half_width = half_w;
      window.x0 = x0;
      window.x1 = x1;
      window.y0 = y0;
      window.y1 = y1;
      window.step = step;
      window.means = domains.mean_row(0);
      window.inverse_variances = domains.inverse_variance_row(0);
      window.stats_width = domains.width();
      window.sum = sum;
      screen_window2(window, &screened);
    }
    // Domain i of row r of the screen: held against its own ring's
    // threshold, then the least error any scale could leave, as the
    // exhaustive search's screen takes it, against its ring's limit; only
    // then fitted.
    const auto try_screened = [&](int i, int r) {
      const int dx = x0 + i * step, dy = y0 + r * step;
      const int ring = ring_of(std::max(std::abs(dx - home_x), std::abs(dy - home_y)));
      const std::size_t at = static_cast<std::size_t>(r) * screened.pitch + i;
      if (!(screened.bounds[at] > threshold[ring])) return;
      const std::int32_t raw = screened.products[at];
      const double covariance = raw - sum * domains.mean_row(dy)[dx];
      const double least = energy - covariance * covariance * domains.inverse_variance_row(dy)[dx];
      if (least >= limit[ring]) return;
      const FittedMap c = fit_domain(domains.sum(dx, dy), domains.variance(dx, dy), raw, sum,
                                     energy, o, dx, dy, fit_shape);
      if (c.map.scale != 0) keep(c, ring, order_of(o, dx, dy));
    };
    // Before the rows are walked, home, which wins most often, and the
    // domain of the largest bound, which could explain the most: what they
    // leave raises every threshold. Both are passed over in the walk, where
    // a second try could change nothing. Home is domain home_i of row home_r.
    const int home_i = lattice_positions2(home_x - x0, step) - 1;
    const int home_r = lattice_positions2(home_y - y0, step) - 1;
    int top_i = home_i, top_r = home_r;
    if (row_screen) {
      try_screened(home_i, home_r);
      const float* row_bounds = screened.row_bounds.data();
      top_r = static_cast<int>(std::max_element(row_bounds, row_bounds + rows) - row_bounds);
      const float* bounds =
          screened.bounds.data() + static_cast<std::size_t>(top_r) * screened.pitch;
      top_i = static_cast<int>(std::find(bounds, bounds + columns, row_bounds[top_r]) - bounds);
      if (top_i < columns && (top_i != home_i || top_r != home_r)) try_screened(top_i, top_r);
    }
    // The rows whose largest bound is over their innermost ring's threshold
    // as the rows begin: the others can never pass.
    std::uint64_t live_rows = 0;
    for (int r = 0; r < rows && row_screen; ++r) {
      const bool live = screened.row_bounds[static_cast<std::size_t>(r)] >
                        threshold[ring_of(std::abs(y0 + r * step - home_y))];
      live_rows |= static_cast<std::uint64_t>(live) << r;
    }
    while (live_rows != 0) {
      const int r = lowest_bit(live_rows);
      live_rows &= live_rows - 1;
      const float* bounds = screened.bounds.data() + static_cast<std::size_t>(r) * screened.pitch;
      // The row held at once against the threshold of the innermost ring it
      // crosses, the lowest of its thresholds, as the row begins: limits
      // only fall and thresholds only rise, so a domain under it now stays
      // under it. Those over it are tried one by one.
      const float row_threshold = threshold[ring_of(std::abs(y0 + r * step - home_y))];
      std::uint64_t passed = over_threshold(bounds, columns, row_threshold);
      if (r == home_r) passed &= ~(std::uint64_t{1} << home_i);
      if (r == top_r && top_i < columns) passed &= ~(std::uint64_t{1} << top_i);
      for (; passed != 0; passed &= passed - 1) try_screened(lowest_bit(passed), r);
    }
    for (int dy = y0; dy <= y1 && !row_screen; dy += step) {
      const std::int16_t* row = p.half.data() + static_cast<std::size_t>(dy) * half_w;
      if (by_rows) {
        block_dot_row(turned.data(), dw, dh, row + x0, half_w, x1 - x0 + 1, half_w - x0,
                      products.data());
      }
      const float* inverse_row = domains.inverse_variance_row(dy);
      const float* mean_row = domains.mean_row(dy);
      const int row_reach = std::abs(dy - home_y);
      for (int dx = x0; dx <= x1; dx += step) {
        const float inverse = inverse_row[dx];
        if (inverse == 0.0f) continue;
        const std::int32_t raw = by_rows ? products[static_cast<std::size_t>(dx - x0)]
                                         : block_dot(turned.data(), dw, dh, row + dx, half_w);
        const double covariance = raw - sum * mean_row[dx];
        const int reach = std::max(std::abs(dx - home_x), row_reach);
        const int ring = ring_of(reach);
        // The least error any scale could leave: only a domain that might
        // beat its ring's bar is fitted exactly.
        const double least = energy - covariance * covariance * inverse;
        if (screen && least >= limit[ring]) continue;
        const FittedMap c = fit_domain(domains.sum(dx, dy), domains.variance(dx, dy), raw, sum,
                                       energy, o, dx, dy, fit_shape);
        if (c.map.scale == 0) continue;
        keep(c, ring, order_of(o, dx, dy));
      }
    }
  }
  for (int r = 0; r < kRings2; ++r) {
    if (!found[r]) continue;
    if (m->count > 0) {
      const MapCandidate2& last = m->maps[m->count - 1];
      if (last.domain_x == best[r].domain_x && last.domain_y == best[r].domain_y &&
          last.orientation == best[r].orientation) {
        continue;
      }
    }
    m->maps[m->count++] = best[r];
  }
}

// Refits the block's maps to their domains and orientations in p.half.
void refit_block(const Padded2& p, const HalfSums& sums, int x, int y, int w_log2, int h_log2,
                 int scale_bits, std::vector<std::int16_t>& block, std::vector<std::int16_t>& turned,
                 BlockMatch2* m) {
  if (m->count == 0) return;
  const int w = 1 << w_log2, h = 1 << h_log2;
  read_block(p, x, y, w, h, block.data(), m);
  int kept = 0;
  for (int k = 0; k < m->count; ++k) {
    const MapCandidate2 old = m->maps[k];
    int dw, dh;
    domain_size(w_log2, h_log2, old.orientation, &dw, &dh);
    orient_block(block.data(), w, h, old.orientation, turned.data());
    const std::int32_t raw = domain_dot(p, turned.data(), old.domain_x, old.domain_y, dw, dh);
    const FittedMap c = fit(sums, raw, m->sum, m->energy, old.orientation, old.domain_x,
                            old.domain_y, FitShape(dw, dh, scale_bits));
    if (c.map.scale != 0 && c.error < m->energy) m->maps[kept++] = c.map;
  }
  m->count = static_cast<std::uint8_t>(kept);
}

}  // namespace

// Needs no pixels, so other scale codes can be priced cheaply. With energy 1000, covariance 530,
// variance 1000 and 4 scale bits, code 4 leaves 1000 - 265 + 62.5 = 797.5; code 0 leaves the
// energy itself.
double map_error2(double energy, const MapCandidate2& c, int scale, int scale_bits) {
  const double s = static_cast<double>(scale) / (1 << scale_bits);
  return energy - 2.0 * s * c.covariance + s * s * c.variance;
}

Padded2 pad_picture2(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
                     int top_log2) {
  Padded2 p;
  p.width = width;
  p.height = height;
  const int top = 1 << top_log2;
  // Rounds up to whole top blocks: width 100 with top_log2 5 gives (100 + 31) / 32 * 32 = 128.
  p.padded_width = (width + top - 1) / top * top;
  p.padded_height = (height + top - 1) / top * top;
  p.pixels.resize(static_cast<std::size_t>(p.padded_width) * p.padded_height);
  for (int y = 0; y < p.padded_height; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(std::min(y, height - 1)) * stride;
    std::int16_t* out = p.pixels.data() + static_cast<std::size_t>(y) * p.padded_width;
    for (int x = 0; x < p.padded_width; ++x) out[x] = row[std::min(x, width - 1)];
  }
  const int hw = p.padded_width / 2, hh = p.padded_height / 2;
  p.half.resize(static_cast<std::size_t>(hw) * hh);
  for (int y = 0; y < hh; ++y) {
    const std::int16_t* a = p.pixels.data() + static_cast<std::size_t>(2 * y) * p.padded_width;
    const std::int16_t* b = a + p.padded_width;
    for (int x = 0; x < hw; ++x) {
      // Mean of a 2x2 square, halves rounded up: 10, 10, 10, 12 give (42 + 2) >> 2 = 11.
      // with_domains_of2 uses the same rounding, so domains from either source are comparable.
      p.half[static_cast<std::size_t>(y) * hw + x] =
          static_cast<std::int16_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
  }
  return p;
}

SearchEffort2 search_effort2(int effort, bool narrow_small, bool few_turns, bool coarse_large) {
  // Radius, step, orientations; the smallest blocks' radius and
  // orientations, the small blocks' orientations; the large blocks' step.
  static const SearchEffort2 table[10] = {
      {0, 1, 1, 0, 1, 1, 1},   {1, 1, 1, 1, 1, 1, 1},   {2, 1, 4, 2, 1, 4, 1},
      {3, 1, 8, 3, 1, 4, 2},   {4, 1, 8, 4, 1, 4, 2},   {6, 1, 8, 3, 1, 4, 2},
      {8, 1, 8, 8, 8, 8, 1},   {12, 1, 8, 12, 8, 8, 1}, {16, 1, 8, 16, 8, 8, 1},
      {24, 1, 8, 24, 8, 8, 1},
  };
  SearchEffort2 chosen = table[std::max(1, std::min(9, effort))];
  if (!narrow_small) chosen.small_radius = chosen.radius;
  if (!few_turns) chosen.small_orientations = chosen.smaller_orientations = chosen.orientations;
  if (!coarse_large) chosen.large_step = chosen.step;
  return chosen;
}

std::vector<BlockShape2> block_shapes2(int min_log2, int top_log2) {
  std::vector<BlockShape2> shapes;
  for (int h = min_log2; h <= top_log2; ++h) {
    // Widths stay within one power of two of the height. Sides from 2^2 to 2^4 give 2 + 3 + 2 = 7
    // shapes, starting with the smallest square, which DomainStats relies on to allocate only
    // once.
    for (int w = std::max(min_log2, h - 1); w <= std::min(top_log2, h + 1); ++w) {
      shapes.push_back({w, h});
    }
  }
  return shapes;
}

int MatchTable2::shape_index(int w_log2, int h_log2) const {
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (shapes[i].w_log2 == w_log2 && shapes[i].h_log2 == h_log2) return static_cast<int>(i);
  }
  // Callers must allow for -1: a table reduced to squares has no entry for the 2:1 shapes.
  return -1;
}

Padded2 with_domains_of2(const Padded2& picture, const std::uint8_t* decoded, std::ptrdiff_t stride) {
  // The copy keeps the original pixels, so blocks are still matched to the source picture; only
  // the half-size picture is replaced below.
  Padded2 p = picture;
  const int hw = p.padded_width / 2, hh = p.padded_height / 2;
  for (int y = 0; y < hh; ++y) {
    const std::uint8_t* a = decoded + static_cast<std::ptrdiff_t>(2 * y) * stride;
    const std::uint8_t* b = a + stride;
    for (int x = 0; x < hw; ++x) {
      p.half[static_cast<std::size_t>(y) * hw + x] =
          static_cast<std::int16_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
  }
  return p;
}

void refit_blocks2(const Padded2& picture, int scale_bits, int threads, MatchTable2* table) {
  // Built from this picture's half-size pixels, so the variances belong to the new domains and not
  // to those of the first search.
  const HalfSums sums(picture);
  const int most = 1 << (2 * kLargestTopBlockLog2);
  std::vector<std::vector<std::int16_t>> buffers(static_cast<std::size_t>(thread_count(threads)) * 2,
                                                 std::vector<std::int16_t>(most));
  // Each task handles one whole shape and writes only that shape's matches, while the two buffers
  // per worker hold the block and its oriented copy.
  parallel_for(static_cast<int>(table->shapes.size()), thread_count(threads), [&](int s, int worker) {
    const BlockShape2 shape = table->shapes[s];
    const int columns = picture.padded_width >> shape.w_log2;
    const int rows = picture.padded_height >> shape.h_log2;
    // Blocks that start beyond the picture lie wholly in the padding and are skipped. With height
    // 100 padded to 128 and blocks 8 high, rows 0 to 12 are done and 13, starting at 104, is not.
    for (int j = 0; j < rows && (j << shape.h_log2) < picture.height; ++j) {
      for (int i = 0; i < columns && (i << shape.w_log2) < picture.width; ++i) {
        refit_block(picture, sums, i << shape.w_log2, j << shape.h_log2, shape.w_log2, shape.h_log2,
                    scale_bits, buffers[2 * worker], buffers[2 * worker + 1],
                    &table->matches[s][static_cast<std::size_t>(j) * columns + i]);
      }
    }
  });
}

MatchTable2 match_blocks2(const Padded2& picture, int min_log2, int top_log2, int scale_bits,
                          const SearchEffort2& effort, int threads, MatchMethod2 method) {
  MatchTable2 table;
  table.shapes = block_shapes2(min_log2, top_log2);
  table.matches.resize(table.shapes.size());
  const HalfSums sums(picture);
  struct Job {
    int shape, row;
  };
  std::vector<Job> jobs;
  for (std::size_t s = 0; s < table.shapes.size(); ++s) {
    const BlockShape2 shape = table.shapes[s];
    const int columns = picture.padded_width >> shape.w_log2;
    const int rows = picture.padded_height >> shape.h_log2;
    table.matches[s].resize(static_cast<std::size_t>(columns) * rows);
    for (int j = 0; j < rows; ++j) {
      if ((j << shape.h_log2) < picture.height) jobs.push_back({static_cast<int>(s), j});
    }
  }
  const int most = 1 << (2 * top_log2);
  std::vector<std::vector<std::int16_t>> buffers(static_cast<std::size_t>(thread_count(threads)) * 2,
                                                 std::vector<std::int16_t>(most));
  std::vector<std::vector<std::int32_t>> products(static_cast<std::size_t>(thread_count(threads)));
  std::vector<WindowScreen2> screened(static_cast<std::size_t>(thread_count(threads)));
  // Shape by shape, so that only the domain statistics of one shape and its
  // turned copy are held at a time.
  DomainStats straight, turned_stats;
  std::size_t first = 0;
  while (first < jobs.size()) {
    const int shape_index = jobs[first].shape;
    std::size_t last = first;
    while (last < jobs.size() && jobs[last].shape == shape_index) ++last;
    const BlockShape2 shape = table.shapes[shape_index];
    const int w = 1 << shape.w_log2, h = 1 << shape.h_log2;
    // A square's turned domains are its straight ones. The tables are
    // made in bands of rows, shared out among the threads.
    const int tables = w == h ? 1 : 2;
    straight.resize(picture, w, h);
    if (tables == 2) turned_stats.resize(picture, h, w);
    constexpr int kBands = 8;
    parallel_for(tables * kBands, thread_count(threads), [&](int band, int) {
      DomainStats& d = band < kBands ? straight : turned_stats;
      const int part = band % kBands;
      d.compute_rows(sums, d.rows() * part / kBands, d.rows() * (part + 1) / kBands);
    });
    const DomainStats* stats[2] = {&straight, w == h ? &straight : &turned_stats};
    const int columns = picture.padded_width >> shape.w_log2;
    parallel_for(static_cast<int>(last - first), thread_count(threads), [&](int index, int worker) {
      const Job job = jobs[first + index];
      for (int i = 0; i < columns && (i << shape.w_log2) < picture.width; ++i) {
        match_block(picture, stats, method == MatchMethod2::kScreened, i << shape.w_log2,
                    job.row << shape.h_log2, shape.w_log2, shape.h_log2, scale_bits, effort,
                    buffers[2 * worker], buffers[2 * worker + 1], products[worker],
                    screened[worker],
                    &table.matches[job.shape][static_cast<std::size_t>(job.row) * columns + i]);
      }
    });
    first = last;
  }
  return table;
}

}  // namespace qln
