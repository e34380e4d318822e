// The screen of one oriented block over its window of domains: every
// domain's product with the block, and a float bound on how much of the
// block's energy the domain could explain, from which the search fits
// exactly only the domains that may beat what it has.
#pragma once

#include <cstdint>
#include <vector>

namespace qln {

// The block, as the domains of orientation o read it (dw x dh, grey levels
// 0..255), and the domains (x, y) of the half-size picture with x = x0 +
// i x step <= x1 and y = y0 + r x step <= y1, fewer than kWindowRow2 of them
// along a row and down a column.
constexpr int kWindowRow2 = 64;

// The positions 0, step, 2 x step, ... up to span: one division spared at
// step 1, the search's step at most sizes.
inline int lattice_positions2(int span, int step) { return step == 1 ? span + 1 : span / step + 1; }

struct DomainWindow2 {
  const std::int16_t* block = nullptr;
  int dw = 0, dh = 0;
  const std::int16_t* half = nullptr;  // the half-size picture, half_width samples a row
  int half_width = 0;
  int x0 = 0, x1 = -1, y0 = 0, y1 = -1;
  int step = 1;
  // Each domain's mean and inverse variance (0 for a flat domain): row y of
  // either at + y * stats_width, indexed by x.
  const float* means = nullptr;
  const float* inverse_variances = nullptr;
  int stats_width = 0;
  double sum = 0.0;  // of the block's pixels
};

// What the screen leaves for domain (x0 + i x step, y0 + r x step) at r x
// pitch + i: its product with the block, and a bound in floats at least the
// double covariance^2 x inverse variance from it (covariance = product - sum
// x mean), -infinity for a flat domain. A domain whose least error, energy -
// that, computed in doubles, is under a limit therefore has a bound over
// screen_threshold2(energy, limit).
// A cache line of its own: each search thread keeps one and writes its
// sizes at every window.
struct alignas(64) WindowScreen2 {
  int pitch = 0;
  std::vector<std::int32_t> products;
  std::vector<float> bounds;
  std::vector<float> row_bounds;  // the largest bound of each row
};

// Screens the window with the fastest kernels the processor has.
void screen_window2(const DomainWindow2& window, WindowScreen2* out);

// The same, with the portable kernels alone: the same products, and bounds
// that keep the same promise.
void screen_window2_portable(const DomainWindow2& window, WindowScreen2* out);

// The threshold for a limit on the least error: energy - limit lowered
// past every rounding of the bounds, in floats; below 0 when the limit is
// at or over the energy.
inline float screen_threshold2(double energy, double limit) {
  const double gap = energy - limit - 1e-12 * (energy + (limit < 0.0 ? -limit : limit));
  if (!(gap > 0.0)) return -1.0f;
  return static_cast<float>(gap * (1.0 - 4e-6));
}

}  // namespace qln
