// The format-2 residual's rate-distortion choice, block by block in the
// order the section codes them, each block's transform worked out ahead on
// the threads.
#include "encoder/format2/residual_choice.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "decoder/residual2.h"
#include "kernels/parallel_for.h"

namespace qln {
namespace {

// A cost in 1/256 of a bit, in bits.
double bits_of(std::int64_t cost) { return static_cast<double>(cost) / 256.0; }

int flag_cost(const BitModel& m, int bit) { return BitCounter::bit_cost(m.p0, bit); }

// A block's error against the decoded picture, and what a choice of levels
// makes of it.
struct BlockError {
  int error[kResidualCoefficients] = {};  // 0 outside the picture
  bool inside[kResidualCoefficients] = {};
  int decoded[kResidualCoefficients] = {};
  int original[kResidualCoefficients] = {};
  double energy = 0.0;  // the squared error, inside
};

// The squared error once the levels' correction is added, clamped, inside.
double corrected_error(const BlockError& e, const std::int16_t* levels, int step) {
  int add[kResidualCoefficients];
  residual_block2_sparse(levels, step, add);
  double sum = 0.0;
  for (int i = 0; i < kResidualCoefficients; ++i) {
    if (!e.inside[i]) continue;
    const int v = std::max(0, std::min(255, e.decoded[i] + add[i]));
    const double d = e.original[i] - v;
    sum += d * d;
  }
  return sum;
}

// The basis's norm at each place of a block, and a level's worth there in
// the basis for the step.
// A block whose squared error is below `quiet` rounds every coefficient to
// 0: each takes norm x amplitude^2 of it (the basis is orthogonal), and a
// level needs half a unit of amplitude.
struct LevelUnits {
  double norm[kResidualCoefficients], unit[kResidualCoefficients];
  double quiet = 0.0;
  explicit LevelUnits(int step) {
    for (int u = 0; u < kResidualSide; ++u) {
      for (int v = 0; v < kResidualSide; ++v) {
        const int at = u * kResidualSide + v;
        norm[at] = kResidualBasisNorm[u] * kResidualBasisNorm[v];
        unit[at] = step * residual_level_weight(u, v) / 8192.0;
        const double least = 0.25 * norm[at] * unit[at] * unit[at];
        quiet = at == 0 ? least : std::min(quiet, least);
      }
    }
    quiet *= 1.0 - 1e-9;  // clear of the amplitudes' rounding
  }
};

// What a block's choice needs that no model changes: its error, the
// error's coefficients on the transform's basis, and the levels nearest
// them (any: one of them is not 0), with the squared error they leave in
// that basis, the zigzag position of the last and how many are not 0.
struct BlockStart {
  BlockError e;
  double amplitude[kResidualCoefficients];
  std::int16_t levels[kResidualCoefficients];
  bool any = false;
  double distortion = 0.0;
  int last = 0, nonzero = 0;
};

// The squared error in the transform's basis of a level at `at`.
double basis_error(const double* amplitude, const LevelUnits& units, int at, int level) {
  const double d = amplitude[at] - level * units.unit[at];
  return units.norm[at] * d * d;
}

// A block's error where the block lies wholly inside the picture.
void start_inside(const PixelRows& image, const PaddedPicture2& decoded, int bx, int by,
                  BlockError* out) {
  BlockError& e = *out;
  e.energy = 0.0;
  for (int i = 0; i < kResidualSide; ++i) {
    const int y = by * kResidualSide + i;
    const std::uint8_t* original = image.rows[y] + bx * kResidualSide;
    const std::uint8_t* decoded_row =
        decoded.pixels.data() + static_cast<std::size_t>(y) * decoded.width + bx * kResidualSide;
    for (int j = 0; j < kResidualSide; ++j) {
      const int at = i * kResidualSide + j;
      e.inside[at] = true;
      e.original[at] = original[j];
      e.decoded[at] = decoded_row[j];
      e.error[at] = e.original[at] - e.decoded[at];
      e.energy += static_cast<double>(e.error[at]) * e.error[at];
    }
  }
}

// The same for a block the picture's right or bottom edge cuts: 0 outside.
void start_edge(const PixelRows& image, const PaddedPicture2& decoded, const Stream2Header& header,
                int bx, int by, BlockError* out) {
  BlockError& e = *out;
  e = BlockError{};
  for (int i = 0; i < kResidualSide; ++i) {
    const int y = by * kResidualSide + i;
    for (int j = 0; j < kResidualSide; ++j) {
      const int x = bx * kResidualSide + j;
      const int at = i * kResidualSide + j;
      if (x >= header.width || y >= header.height) continue;
      e.inside[at] = true;
      e.original[at] = image.rows[y][x];
      e.decoded[at] = decoded.pixels[static_cast<std::size_t>(y) * decoded.width + x];
      e.error[at] = e.original[at] - e.decoded[at];
      e.energy += static_cast<double>(e.error[at]) * e.error[at];
    }
  }
}

void start_block(const PixelRows& image, const PaddedPicture2& decoded, const Stream2Header& header,
                 const LevelUnits& units, int bx, int by, BlockStart* out) {
  BlockError& e = out->e;
  if ((bx + 1) * kResidualSide <= header.width && (by + 1) * kResidualSide <= header.height) {
    start_inside(image, decoded, bx, by, &e);
  } else {
    start_edge(image, decoded, header, bx, by, &e);
  }
  out->any = false;
  // No level to find: they are never read.
  if (e.energy < units.quiet) return;
  int across[kResidualSide][kResidualSide];  // every row of the error through the transform
  for (int i = 0; i < kResidualSide; ++i) {
    for (int v = 0; v < kResidualSide; ++v) {
      int sum = 0;
      for (int j = 0; j < kResidualSide; ++j)
        sum += e.error[i * kResidualSide + j] * kResidualBasis[v][j];
      across[i][v] = sum;
    }
  }
  // The coefficients, then their amplitudes and levels a whole block at a
  // time (the same divisions, in a form the compiler vectorises).
  int sums[kResidualCoefficients];
  for (int u = 0; u < kResidualSide; ++u) {
    for (int v = 0; v < kResidualSide; ++v) {
      // Exact in ints: at most 255 x 12^2 x 64.
      int sum = 0;
      for (int i = 0; i < kResidualSide; ++i) sum += kResidualBasis[u][i] * across[i][v];
      sums[u * kResidualSide + v] = sum;
    }
  }
  double scaled[kResidualCoefficients];  // amplitudes in levels
  for (int at = 0; at < kResidualCoefficients; ++at) {
    out->amplitude[at] = sums[at] / units.norm[at];
  }
  for (int at = 0; at < kResidualCoefficients; ++at) {
    scaled[at] = out->amplitude[at] / units.unit[at];
  }
  bool any = false;
  for (int at = 0; at < kResidualCoefficients; ++at) {
    const double l = scaled[at];
    // floor(|l| + 0.5), at most the largest level: an integer, so the bound
    // may come first.
    const int q = static_cast<int>(std::min<double>(kMostResidualLevel, std::abs(l) + 0.5));
    out->levels[at] = static_cast<std::int16_t>(l < 0 ? -q : q);
    any = any || q != 0;
  }
  out->any = any;
  if (!any) return;
  // Each place's error first (vectorised), then their sum in order.
  double errors[kResidualCoefficients];
  for (int at = 0; at < kResidualCoefficients; ++at)
    errors[at] = basis_error(out->amplitude, units, at, out->levels[at]);
  out->distortion = 0.0;
  for (int at = 0; at < kResidualCoefficients; ++at) out->distortion += errors[at];
  out->last = 0, out->nonzero = 0;
  for (int k = 0; k < kResidualCoefficients; ++k) {
    if (out->levels[kResidualZigzag[k]] != 0) out->last = k, ++out->nonzero;
  }
}

// The blocks' starts a row of blocks at a time, ahead of the choice that
// reads them: any thread takes the next row while the choice is fewer than
// kRingRows rows behind, and the choice, waiting for a row, starts rows
// itself. A slot is used again once the choice has passed its row.
class StartRing {
 public:
  // Enough rows for the threads to keep ahead, few enough to keep in memory
  // on a wide picture.
  static constexpr int kRingRows = 16;

  StartRing(const PixelRows& image, const PaddedPicture2& decoded, const Stream2Header& header,
            const ResidualGrid2& grid, const LevelUnits& units)
      : image_(image),
        decoded_(decoded),
        header_(header),
        grid_(grid),
        units_(units),
        rows_(std::min(kRingRows, grid.block_rows)),
        starts_(static_cast<std::size_t>(grid.block_columns) * rows_),
        ready_(static_cast<std::size_t>(rows_)) {
    for (std::atomic<int>& row : ready_) row.store(-1, std::memory_order_relaxed);
  }

  // Starts rows until none is left to take (the threads beside the choice).
  void help() {
    while (!stopped_.load(std::memory_order_acquire)) {
      const int taken = take();
      if (taken == kNoneLeft) return;
      if (taken == kNoneYet) std::this_thread::yield();
    }
  }

  // The start of block (bx, by), its row started by now.
  const BlockStart& at(int bx, int by) {
    std::atomic<int>& ready = ready_[static_cast<std::size_t>(by % rows_)];
    while (ready.load(std::memory_order_acquire) != by) {
      if (take() != kStarted) std::this_thread::yield();
    }
    return starts_[static_cast<std::size_t>(by % rows_) * grid_.block_columns + bx];
  }

  // The choice has no more use for the rows before `row`.
  void pass(int row) { passed_.store(row, std::memory_order_release); }

  // No row is to be started any more: the helpers stop.
  void stop() { stopped_.store(true, std::memory_order_release); }

 private:
  static constexpr int kStarted = 0, kNoneYet = 1, kNoneLeft = 2;

  // Takes the next row and starts it, if its slot is free.
  int take() {
    int row = next_.load(std::memory_order_relaxed);
    do {
      if (row >= grid_.block_rows) return kNoneLeft;
      if (row >= passed_.load(std::memory_order_acquire) + rows_) return kNoneYet;
    } while (!next_.compare_exchange_weak(row, row + 1, std::memory_order_acq_rel));
    BlockStart* starts = &starts_[static_cast<std::size_t>(row % rows_) * grid_.block_columns];
    for (int bx = 0; bx < grid_.block_columns; ++bx)
      start_block(image_, decoded_, header_, units_, bx, row, &starts[bx]);
    ready_[static_cast<std::size_t>(row % rows_)].store(row, std::memory_order_release);
    return kStarted;
  }

  const PixelRows& image_;
  const PaddedPicture2& decoded_;
  const Stream2Header& header_;
  const ResidualGrid2& grid_;
  const LevelUnits& units_;
  const int rows_;
  std::vector<BlockStart> starts_;
  std::vector<std::atomic<int>> ready_;  // the row each slot holds, started
  std::atomic<int> next_{0};             // the next row to take
  std::atomic<int> passed_{0};           // the rows before it are done with
  std::atomic<bool> stopped_{false};
};

// The bits of a block's levels at the models' present probabilities,
// adapting none, from tables made once a block: what the trimming of its
// levels weighs, many times over.
class LevelCosts {
 public:
  explicit LevelCosts(const Residual2Model& model) : model_(model) {
    refresh(kResidualCoefficients - 2);
  }

  // Made again from the model after its levels' probabilities changed, of
  // the zigzag positions only those up to `upto` (a block coded to its last
  // level at k changes the flags at 0..k alone).
  void refresh(int upto) {
    const Residual2Model& model = model_;
    for (int k = 0; k <= std::min(upto, kResidualCoefficients - 2); ++k) {
      for (int b = 0; b < 2; ++b) {
        significant_[b][k] = BitCounter::bit_cost(model.significant[k].p0, b);
        last_[b][k] = BitCounter::bit_cost(model.last[k].p0, b);
      }
    }
    for (int c = 0; c < kResidualLevelClasses; ++c) {
      for (int b = 0; b < 2; ++b) sign_[c][b] = BitCounter::bit_cost(model.sign[c].p0, b);
      for (int m = 0; m < kCachedMagnitudes; ++m) magnitude_[c][m] = -1;
    }
  }

  // As code_residual_levels2 would spend them, in 1/256 of a bit, `last`
  // the zigzag position of the last level not 0.
  std::int64_t bits(const std::int16_t* levels, int last) {
    std::int64_t sum = 0;
    for (int k = 0; k <= last; ++k) sum += term(k, levels[kResidualZigzag[k]], k == last);
    return sum;
  }

  // What the bits change by when the level at zigzag position k (not 0,
  // at or before `last`) becomes `to`, and where the last level is then.
  std::int64_t change(const std::int16_t* levels, int last, int k, int to, int* new_last) {
    const int was = levels[kResidualZigzag[k]];
    *new_last = last;
    if (k < last || to != 0) return term(k, to, k == last) - term(k, was, k == last);
    int p = k - 1;
    std::int64_t d = -term(k, was, true);
    while (levels[kResidualZigzag[p]] == 0) d -= term(p--, 0, false);
    const int kept = levels[kResidualZigzag[p]];
    *new_last = p;
    return d + term(p, kept, true) - term(p, kept, false);
  }

 private:
  // The bits of the level at zigzag position k.
  int term(int k, int level, bool is_last) {
    const bool final_position = k == kResidualCoefficients - 1;
    int sum = final_position ? 0 : significant_[level != 0][k];
    if (level == 0) return sum;
    const int c = residual_level_class(k);
    sum += sign_[c][level < 0] + magnitude(c, level < 0 ? -level : level);
    if (!final_position) sum += last_[is_last][k];
    return sum;
  }

  static constexpr int kCachedMagnitudes = 32;

  int magnitude(int c, int m) {
    if (m < kCachedMagnitudes && magnitude_[c][m] >= 0) return magnitude_[c][m];
    BitCounter counter;
    GolombModel2 scratch = model_.magnitude[c];
    code_golomb(counter, scratch, m - 1);
    const int cost = static_cast<int>(counter.cost());
    if (m < kCachedMagnitudes) magnitude_[c][m] = cost;
    return cost;
  }

  const Residual2Model& model_;
  int significant_[2][kResidualCoefficients - 1];
  int last_[2][kResidualCoefficients - 1];
  int sign_[kResidualLevelClasses][2];
  int magnitude_[kResidualLevelClasses][kCachedMagnitudes];
};

// The levels for one block, or none (false) when coding it does not pay.
// *cost is the block's cost in squared error plus lambda times bits, its
// flag included, for what is chosen. `costs` counts with `model`'s levels.
bool choose_block(const BlockStart& start, const Residual2Model& model, LevelCosts& costs,
                  int context, double lambda, int step, const LevelUnits& units,
                  std::int16_t* levels, double* cost) {
  const BlockError& e = start.e;
  const double skip = e.energy + lambda * bits_of(flag_cost(model.block[context], 0));
  *cost = skip;
  if (!start.any) return false;
  // The squared error is counted in the transform's basis while levels are
  // trimmed (the basis is orthogonal), in pixels for the verdict.
  std::copy_n(start.levels, kResidualCoefficients, levels);
  const auto error_at = [&](int at, int level) {
    return basis_error(start.amplitude, units, at, level);
  };
  double distortion = start.distortion;
  const double flag = bits_of(flag_cost(model.block[context], 1));
  int last = start.last, nonzero = start.nonzero;
  std::int64_t bits = costs.bits(levels, last);
  double best = distortion + lambda * (flag + bits_of(bits));
  // From the last level of the zigzag back: a level one nearer zero, or
  // zero, when it costs less.
  for (int k = kResidualCoefficients - 1; k >= 0; --k) {
    const int at = kResidualZigzag[k];
    const int was = levels[at];
    if (was == 0) continue;
    const int toward = was > 0 ? was - 1 : was + 1;
    const int candidates[2] = {toward, 0};
    for (int c = 0; c < (toward == 0 ? 1 : 2); ++c) {
      const int now = levels[at];
      if (now == 0 || (candidates[c] == 0 && nonzero == 1)) continue;  // a block keeps a level
      int new_last = last;
      const std::int64_t b = bits + costs.change(levels, last, k, candidates[c], &new_last);
      const double d = distortion - error_at(at, now) + error_at(at, candidates[c]);
      const double j = d + lambda * (flag + bits_of(b));
      if (j < best) {
        best = j;
        distortion = d;
        bits = b;
        last = new_last;
        nonzero -= candidates[c] == 0;
        levels[at] = static_cast<std::int16_t>(candidates[c]);
      }
    }
  }
  const double coded = corrected_error(e, levels, step) + lambda * (flag + bits_of(bits));
  if (coded >= skip) return false;
  *cost = coded;
  return true;
}

// The blocks chosen in the section's order, with the models as the writer
// adapts them, into out->blocks.
void choose_in_order(StartRing& ring, const ResidualGrid2& grid, const LevelUnits& units,
                     double lambda, int step, Residual2* out) {
  Residual2Model model;
  // The levels' costs are made again only once coding a block (or undoing
  // a region) has changed the levels' models: the flags' at zigzag
  // positions up to `stale` (-1: none changed), the signs' and magnitudes'.
  LevelCosts costs(model);
  int stale = -1;
  ResidualNeighbours2 coded(grid);
  for (int ry = 0; ry < grid.region_rows; ++ry) {
    coded.start_region_row(ry);
    for (int rx = 0; rx < grid.region_columns; ++rx) {
      const Residual2Model before = model;
      const std::size_t first = out->blocks.size();
      int region_last = -1;  // the furthest last level of the region's coded blocks
      double coded_cost = 0.0, skipped_cost = 0.0;
      for (int q = 0; q < 4; ++q) {
        const int bx = 2 * rx + (q & 1), by = 2 * ry + (q >> 1);
        if (bx >= grid.block_columns || by >= grid.block_rows) continue;
        const BlockStart& start = ring.at(bx, by);
        skipped_cost += start.e.energy;
        const int context = coded.block_context(bx, by);
        ResidualBlock2 block;
        block.index = by * grid.block_columns + bx;
        double cost = 0.0;
        if (start.any && stale >= 0) {
          costs.refresh(stale);
          stale = -1;
        }
        const bool chosen =
            choose_block(start, model, costs, context, lambda, step, units, block.levels, &cost);
        coded_cost += cost;
        BitCounter counter;
        counter.code(model.block[context], chosen ? 1 : 0);
        coded.set_block(bx, by, chosen);
        if (chosen) {
          std::int16_t echo[kResidualCoefficients];
          code_residual_levels2(counter, model, block.levels, echo);
          int last = 0;
          for (int k = 0; k < kResidualCoefficients; ++k) {
            if (block.levels[kResidualZigzag[k]] != 0) last = k;
          }
          stale = std::max(stale, last);
          region_last = std::max(region_last, last);
          out->blocks.push_back(block);
        }
      }
      const int region_context = coded.region_context(rx);
      const BitModel& flag = model.region[region_context];
      coded_cost += lambda * bits_of(flag_cost(flag, 1));
      skipped_cost += lambda * bits_of(flag_cost(flag, 0));
      const bool keep = out->blocks.size() > first && coded_cost < skipped_cost;
      if (!keep) {
        stale = std::max(stale, region_last);
        out->blocks.resize(first);
        model = before;
        for (int q = 0; q < 4; ++q) {
          const int bx = 2 * rx + (q & 1), by = 2 * ry + (q >> 1);
          if (bx < grid.block_columns && by < grid.block_rows) coded.set_block(bx, by, false);
        }
      }
      adapt(model.region[region_context], keep ? 1 : 0);
      coded.set_region(rx, keep);
    }
    ring.pass(2 * ry + 2);
  }
}

}  // namespace

int residual_step_for(double lambda, double factor) {
  return static_cast<int>(std::max(
      1L, std::min(static_cast<long>(kMostResidualStep), std::lround(factor * std::sqrt(lambda)))));
}

Residual2 choose_residual2(const PixelRows& image, const PaddedPicture2& decoded,
                           const Stream2Header& header, double lambda, int step, int threads) {
  Residual2 out;
  out.step = step;
  const ResidualGrid2 grid(header);
  const LevelUnits units(step);
  // Job 0 chooses; the others start the blocks ahead of it. One of them
  // about keeps pace with the choice: more than a few would only wait.
  constexpr int kMostWorkers = 4;
  const int workers = std::min(thread_count(threads), kMostWorkers);
  StartRing ring(image, decoded, header, grid, units);
  parallel_for(workers, workers, [&](int job, int) {
    if (job != 0) return ring.help();
    try {
      choose_in_order(ring, grid, units, lambda, step, &out);
    } catch (...) {
      ring.stop();
      throw;
    }
  });
  return out;
}

}  // namespace qln
