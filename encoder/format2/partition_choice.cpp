// Rate-distortion choice of a format-2 partition and the payload writer.
#include "encoder/format2/partition_choice.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "kernels/parallel_for.h"
#include "stream/range_coder.h"

namespace qln {
namespace {

// Counts bits with a model it never adapts.
class FrozenCounter {
 public:
  // Adds the price of the bit in 1/256 bit units and hands the bit back, so that code written for
  // a real coder, such as code_golomb and code_signed, runs on this counter too. The model is
  // taken by plain reference only to match that interface.
  int code(BitModel& model, int bit) {
    cost_ += BitCounter::bit_cost(model.p0, bit);
    return bit;
  }
  // Plain bits go through no model, so each costs one whole bit, 256 units.
  std::uint32_t code_plain(std::uint32_t value, int count) {
    cost_ += count * 256;
    return value;
  }
  double bits() const { return cost_ / 256.0; }
  std::int64_t units() const { return cost_; }

 private:
  std::int64_t cost_ = 0;
};

// What each symbol of a leaf record costs under a frozen model, in 1/256
// bit units: the sums a FrozenCounter would make, looked up in tables made
// once per model. Values past the tables are counted as they come.
class SymbolCosts {
 public:
  explicit SymbolCosts(const Stream2Model& model) : model_(model) {
    for (int g = 0; g < kLeafGroups; ++g) {
      for (int v = -kTabulated; v <= kTabulated; ++v) {
        dc_[g][v + kTabulated] = count_signed(model_.dc[g], v);
        offset_x_[g][v + kTabulated] = count_signed(model_.offset_x[g], v);
        offset_y_[g][v + kTabulated] = count_signed(model_.offset_y[g], v);
      }
      for (int o = 0; o < 8; ++o) {
        FrozenCounter bits;
        int node = 1;
        for (int bit = 2; bit >= 0; --bit) {
          node = 2 * node + bits.code(model_.orientation[g][node], (o >> bit) & 1);
        }
        orientation_[g][o] = bits.units();
      }
      for (int m = 1; m <= kScaleMagnitudes; ++m) {
        FrozenCounter magnitude;
        code_golomb(magnitude, model_.scale_magnitude[g], m - 1);
        for (int negative = 0; negative < 2; ++negative) {
          FrozenCounter sign;
          sign.code(model_.scale_sign[g], negative);
          scale_[g][negative][m - 1] = sign.units() + magnitude.units();
        }
      }
      for (int bit = 0; bit < 2; ++bit) {
        FrozenCounter flat;
        flat.code(model_.flat[g][1], bit);
        flat_[g][bit] = flat.units();
        FrozenCounter sloped;
        sloped.code(model_.gradient[g][0], bit);
        gradient_[g][bit] = sloped.units();
      }
      for (int v = -kTabulatedGradient; v <= kTabulatedGradient; ++v) {
        gradient_x_[g][v + kTabulatedGradient] = count_signed(model_.gradient_x[g], v);
        gradient_y_[g][v + kTabulatedGradient] = count_signed(model_.gradient_y[g], v);
      }
    }
  }

  std::int64_t dc(int g, int v) { return tabulated(dc_[g], model_.dc[g], v); }
  std::int64_t offset_x(int g, int v) { return tabulated(offset_x_[g], model_.offset_x[g], v); }
  std::int64_t offset_y(int g, int v) { return tabulated(offset_y_[g], model_.offset_y[g], v); }
  std::int64_t orientation(int g, int o) const { return orientation_[g][o]; }
  // Whether a flat leaf has a gradient, neither neighbour having one (most
  // leaves); then the rises.
  std::int64_t sloped(int g, bool has) const { return gradient_[g][has ? 1 : 0]; }
  // The same from the share of flat leaves of each group with a gradient in
  // a partition written before, drawn towards 1 in 16 while there are few
  // (or none): a steadier guess than the model's state at its end, which
  // follows only the last few leaves of a group, and which every flat leaf
  // pays. Counted from the model's state, a first partition took the flag
  // at a bit a flat leaf, and the models of the later ones, learnt from it,
  // kept its leaves too large (on the moon photograph: 0.2 dB).
  void set_sloped_shares(const std::vector<Leaf2>& written) {
    int flats[kLeafGroups] = {}, sloped[kLeafGroups] = {};
    for (const Leaf2& leaf : written) {
      if (leaf.scale != 0) continue;
      const int g = leaf_group(leaf.w_log2, leaf.h_log2);
      ++flats[g];
      if (leaf.rise_x != 0 || leaf.rise_y != 0) ++sloped[g];
    }
    for (int g = 0; g < kLeafGroups; ++g) {
      const double yes = (sloped[g] + 1.0) / (flats[g] + 16.0);
      gradient_[g][1] = static_cast<std::int32_t>(std::lround(-256.0 * std::log2(yes)));
      gradient_[g][0] = static_cast<std::int32_t>(std::lround(-256.0 * std::log2(1.0 - yes)));
    }
  }
  std::int64_t gradient(int g, int gx, int gy) {
    return gradient_value(gradient_x_[g], model_.gradient_x[g], gx) +
           gradient_value(gradient_y_[g], model_.gradient_y[g], gy);
  }
  // The flag of a leaf whose left and top neighbours differ in flatness.
  std::int64_t flat(int g, bool is_flat) const { return flat_[g][is_flat ? 1 : 0]; }
  std::int64_t scale(int g, int scale) {
    const int m = scale < 0 ? -scale : scale;
    if (m <= kScaleMagnitudes) return scale_[g][scale < 0 ? 1 : 0][m - 1];
    FrozenCounter bits;
    bits.code(model_.scale_sign[g], scale < 0 ? 1 : 0);
    code_golomb(bits, model_.scale_magnitude[g], m - 1);
    return bits.units();
  }

 private:
  static constexpr int kTabulated = 255;
  static constexpr int kScaleMagnitudes = 1 << kMostScaleBits;

  static std::int64_t count_signed(SignedModel2& m, int v) {
    FrozenCounter bits;
    code_signed(bits, m, v);
    return bits.units();
  }
  static std::int64_t tabulated(const std::int32_t* table, SignedModel2& m, int v) {
    if (v >= -kTabulated && v <= kTabulated) return table[v + kTabulated];
    return count_signed(m, v);
  }
  static constexpr int kTabulatedGradient = 64;
  static std::int64_t gradient_value(const std::int32_t* table, SignedModel2& m, int v) {
    if (v >= -kTabulatedGradient && v <= kTabulatedGradient) return table[v + kTabulatedGradient];
    return count_signed(m, v);
  }

  Stream2Model model_;  // never adapted: a FrozenCounter only reads it
  std::int32_t dc_[kLeafGroups][2 * kTabulated + 1];
  std::int32_t offset_x_[kLeafGroups][2 * kTabulated + 1];
  std::int32_t offset_y_[kLeafGroups][2 * kTabulated + 1];
  std::int32_t orientation_[kLeafGroups][8];
  std::int32_t scale_[kLeafGroups][2][kScaleMagnitudes];
  std::int32_t flat_[kLeafGroups][2];
  std::int32_t gradient_[kLeafGroups][2];
  std::int32_t gradient_x_[kLeafGroups][2 * kTabulatedGradient + 1];
  std::int32_t gradient_y_[kLeafGroups][2 * kTabulatedGradient + 1];
};

// The planes a flat leaf may add to its mean: with u = (2i + 1 - w) / 2w
// the place across the block, the least-squares rise is
// sum(u x) / sum(u^2) = 6 across / (h (w^2 - 1)), and a rise r takes away
// 2 r sum(u x) - r^2 sum(u^2) of the squared error; likewise down (the two
// and the mean are orthogonal). The rises rounded to the step: both, across
// alone, down alone, each kept when not zero, and both a step nearer 0.
struct PlaneFit {
  int gradient_x, gradient_y;
  double gain;  // squared error taken away
};

int fit_planes(double across, double down, int w, int h, int step, PlaneFit* fits) {
  const double uu = h * (w * w - 1.0) / (12.0 * w), vv = w * (h * h - 1.0) / (12.0 * h);
  const double ux = across / (2.0 * w), vy = down / (2.0 * h);
  const long limit = kMaxGradientRise / step;
  const auto rounded = [&](double best) {
    return static_cast<int>(std::max(-limit, std::min(limit, std::lround(best / step))));
  };
  const auto gain = [&](int g, double moment, double square) {
    const double r = static_cast<double>(g) * step;
    return 2.0 * r * moment - r * r * square;
  };
  const int gx = rounded(ux / uu), gy = rounded(vy / vv);
  int count = 0;
  if (gx != 0 && gy != 0) fits[count++] = {gx, gy, gain(gx, ux, uu) + gain(gy, vy, vv)};
  if (gx != 0) fits[count++] = {gx, 0, gain(gx, ux, uu)};
  if (gy != 0) fits[count++] = {0, gy, gain(gy, vy, vv)};
  const auto nearer = [](int g) { return g > 0 ? g - 1 : (g < 0 ? g + 1 : 0); };
  const int nx = nearer(gx), ny = nearer(gy);
  if ((nx != 0 || ny != 0) && (nx != gx || ny != gy))
    fits[count++] = {nx, ny, gain(nx, ux, uu) + gain(ny, vy, vv)};
  return count;
}

// Every block's moments across and down, for one shape, row by row.
std::vector<BlockMoments2> block_moments(const Padded2& picture, BlockShape2 shape,
                                         std::size_t count) {
  std::vector<BlockMoments2> out(count);
  const int w = 1 << shape.w_log2, h = 1 << shape.h_log2;
  const int columns = picture.padded_width >> shape.w_log2;
  const int rows = picture.padded_height >> shape.h_log2;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < columns; ++i) {
      std::int64_t across = 0, down = 0;
      for (int y = 0; y < h; ++y) {
        const std::int16_t* row = picture.pixels.data() +
                                  static_cast<std::size_t>(j * h + y) * picture.padded_width +
                                  i * w;
        std::int64_t sum = 0;
        for (int x = 0; x < w; ++x) {
          across += static_cast<std::int64_t>(2 * x + 1 - w) * row[x];
          sum += row[x];
        }
        down += (2 * y + 1 - h) * sum;
      }
      out[static_cast<std::size_t>(j) * columns + i] = {static_cast<float>(across),
                                                        static_cast<float>(down)};
    }
  }
  return out;
}

// The writer's chooser around a PartitionChoice2.
struct WriteChosen {
  const PartitionChoice2& choice;
  // w and h are passed on as the log2 sizes that PartitionChoice2::split takes, not as pixels.
  Split2 split(int x, int y, int w, int h) { return choice.split(x, y, w, h); }
  LeafCode2 leaf(const Leaf2& where, int prediction) { return choice.leaf(where, prediction); }
};

// The writer, counting the model's state as it ends.
template <class Coder, class Chooser>
bool walk(Coder& coder, const Stream2Header& header, Chooser& chooser, std::vector<Leaf2>* leaves,
          Stream2Model* model_after) {
  return code_partition2(coder, header, chooser, leaves, model_after).ok();
}

// Rounds to the nearest step, halves away from zero. A mean of 100.4 against a prediction of 90
// with step 4 gives 10.4 / 4 = 2.6, so the residual is 3.
int quantised_residual(double mean, int prediction, int step) {
  return static_cast<int>(std::lround((mean - prediction) / step));
}

// Undoes quantised_residual as far as the step allows: 90 + 3 * 4 = 102 for the example there. The
// clamp matters near the ends of the grey range, where 250 + 2 * 4 would be 258 and becomes 255.
int reconstructed_dc(int prediction, int residual, int step) {
  return std::max(0, std::min(255, prediction + residual * step));
}

}  // namespace

PartitionChoice2::PartitionChoice2(const MatchTable2& table, const Padded2& picture, int threads)
    : table_(table), picture_(picture), threads_(thread_count(threads)) {
  for (int w = 0; w < kShapeSides; ++w) {
    for (int h = 0; h < kShapeSides; ++h)
      shape_of_[w][h] = static_cast<std::int8_t>(table.shape_index(w, h));
  }
  decisions_.resize(table.shapes.size());
  leaf_costs_.resize(table.shapes.size());
  moments_.resize(table.shapes.size());
  for (std::size_t s = 0; s < table.shapes.size(); ++s) {
    decisions_[s].resize(table.matches[s].size());
    leaf_costs_[s].resize(table.matches[s].size());
  }
  parallel_for(static_cast<int>(table.shapes.size()), threads_, [&](int s, int) {
    moments_[s] = block_moments(picture, table.shapes[s], table.matches[s].size());
  });
  // Shapes from the smallest area up, so that children are decided first.
  order_.resize(table.shapes.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = static_cast<int>(i);
  std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) {
    return table.shapes[a].w_log2 + table.shapes[a].h_log2 <
           table.shapes[b].w_log2 + table.shapes[b].h_log2;
  });
  cell_columns_ = picture.padded_width >> kSmallestBlockLog2;
  const int cell_rows = picture.padded_height >> kSmallestBlockLog2;
  cell_means_.assign(static_cast<std::size_t>(cell_columns_) * cell_rows, 0);
  const int cell = 1 << kSmallestBlockLog2;
  for (int cy = 0; cy < cell_rows; ++cy) {
    for (int cx = 0; cx < cell_columns_; ++cx) {
      int sum = 0;
      for (int j = 0; j < cell; ++j) {
        for (int i = 0; i < cell; ++i) {
          sum += picture.pixels[static_cast<std::size_t>(cy * cell + j) * picture.padded_width + cx * cell + i];
        }
      }
      cell_means_[static_cast<std::size_t>(cy) * cell_columns_ + cx] = (sum + cell * cell / 2) / (cell * cell);
    }
  }
}

// Estimates a block's mean from the source picture's cells just above it and just left of it. It
// needs no decided neighbours, so prepare() can price blocks in any order; leaf() is handed the
// writer's own prediction instead.
int PartitionChoice2::cell_prediction(int x, int y, int w, int h) const {
  const int cx = x >> kSmallestBlockLog2, cy = y >> kSmallestBlockLog2;
  const int cw = w >> kSmallestBlockLog2, ch = h >> kSmallestBlockLog2;
  // Rounded up, so a cell partly inside the picture counts, while cells of pure padding to the
  // right are left out of the row above.
  const int inside_columns = (picture_.width + (1 << kSmallestBlockLog2) - 1) >> kSmallestBlockLog2;
  int sum = 0, count = 0;
  if (cy > 0) {
    for (int i = cx; i < std::min(cx + cw, inside_columns); ++i) {
      sum += cell_means_[static_cast<std::size_t>(cy - 1) * cell_columns_ + i];
      ++count;
    }
  }
  if (cx > 0) {
    for (int j = cy; j < cy + ch; ++j) {
      sum += cell_means_[static_cast<std::size_t>(j) * cell_columns_ + cx - 1];
      ++count;
    }
  }
  // The block at the top left corner has no neighbours and gets the middle grey, 128.
  return count == 0 ? 128 : (sum + count / 2) / count;
}

const PartitionChoice2::Decision& PartitionChoice2::decision(int w_log2, int h_log2, int x,
                                                             int y) const {
  const int s = shape_of(w_log2, h_log2);
  const int columns = picture_.padded_width >> w_log2;
  return decisions_[s][static_cast<std::size_t>(y >> h_log2) * columns + (x >> w_log2)];
}

void PartitionChoice2::prepare(const Stream2Header& header, const Stream2Model& model,
                               const std::vector<Leaf2>* written) {
  for (int g = 0; g < kLeafGroups; ++g) mean_steps_[g] = leaf_mean_step(header, g);
  min_log2_ = header.min_log2;
  top_log2_ = header.top_log2;
  gradients_ = (header.flags & kStream2Gradients) != 0;
  // The leaves' errors, what they code and their options stay while the
  // table and the mean steps do: only their bits follow the model.
  ErrorsKey key;
  std::copy(std::begin(mean_steps_), std::end(mean_steps_), key.mean_steps);
  key.gradients = gradients_;
  key.scale_bits = header.scale_bits;
  const bool fresh = !errors_valid_ || !(key == errors_key_);
  errors_key_ = key;
  errors_valid_ = true;
  Stream2Model frozen = model;
  // On the heap: the tables are a few tens of kilobytes.
  const auto costs_owner = std::make_unique<SymbolCosts>(model);
  SymbolCosts& costs = *costs_owner;
  costs.set_sloped_shares(written != nullptr ? *written : std::vector<Leaf2>{});
  const Stream2Geometry geometry(header);
  shape_bits_.assign(table_.shapes.size(), ShapeBits{});
  // Shape by shape on the threads: each writes only its own shape's costs,
  // the costs and the frozen model are only read.
  parallel_for(static_cast<int>(table_.shapes.size()), threads_, [&](int shape_index, int) {
    const std::size_t s = static_cast<std::size_t>(shape_index);
    const BlockShape2 shape = table_.shapes[s];
    const int w = 1 << shape.w_log2, h = 1 << shape.h_log2, n = w * h;
    const int columns = picture_.padded_width >> shape.w_log2;
    const int rows = picture_.padded_height >> shape.h_log2;
    const int group = leaf_group(shape.w_log2, shape.h_log2);
    const int sw = shape.w_log2 - kSmallestBlockLog2, sh = shape.h_log2 - kSmallestBlockLog2;
    const bool can_h = shape.h_log2 > header.min_log2, can_v = shape.w_log2 > header.min_log2;
    ShapeBits& bits = shape_bits_[s];
    if (can_h || can_v) {
      FrozenCounter leaf_flag;
      leaf_flag.code(frozen.split[sw][sh][1], 0);
      bits.leaf = leaf_flag.bits();
      const Split2 kinds[3] = {Split2::kQuad, Split2::kHorizontal, Split2::kVertical};
      for (int k = 0; k < 3; ++k) {
        FrozenCounter flags;
        flags.code(frozen.split[sw][sh][1], 1);
        if (can_h && can_v) {
          flags.code(frozen.quad[sw][sh], kinds[k] == Split2::kQuad ? 1 : 0);
          if (kinds[k] != Split2::kQuad) {
            flags.code(frozen.vertical[sw][sh], kinds[k] == Split2::kVertical ? 1 : 0);
          }
        }
        bits.split[k] = flags.bits();
      }
    }
    for (int j = 0; j < rows; ++j) {
      const int y = j * h;
      if (y >= picture_.height) break;
      for (int i = 0; i < columns; ++i) {
        const int x = i * w;
        if (x >= picture_.width) break;
        const BlockMatch2& m = table_.matches[s][static_cast<std::size_t>(j) * columns + i];
        LeafCosts& c = leaf_costs_[s][static_cast<std::size_t>(j) * columns + i];
        if (fresh) {
          const double mean = m.sum / n;
          const int prediction = cell_prediction(x, y, w, h);
          const int mean_step = leaf_mean_step(header, group);
          const int residual = quantised_residual(mean, prediction, mean_step);
          const double dc_error =
              n * std::pow(mean - reconstructed_dc(prediction, residual, mean_step), 2);
          c.dc_residual = static_cast<std::int16_t>(residual);
          c.flat_error = static_cast<float>(m.energy + dc_error);
          c.plane_count = 0;
          if (gradients_) {
            const BlockMoments2& moments = moments_[s][static_cast<std::size_t>(j) * columns + i];
            PlaneFit fits[kPlanes];
            const int count = fit_planes(moments.across, moments.down, w, h,
                                         kGradientStepMeanSteps * mean_step, fits);
            for (int p = 0; p < count; ++p) {
              Plane& plane = c.planes[c.plane_count++];
              // Each ramp rounded to whole grey levels adds about 1/12 a pixel.
              const double rounding =
                  n * ((fits[p].gradient_x != 0) + (fits[p].gradient_y != 0)) / 12.0;
              plane.error =
                  static_cast<float>(std::max(0.0, m.energy - fits[p].gain) + dc_error + rounding);
              plane.gradient_x = static_cast<std::int16_t>(fits[p].gradient_x);
              plane.gradient_y = static_cast<std::int16_t>(fits[p].gradient_y);
            }
          }
          c.count = 0;
          for (int k = 0; k < m.count; ++k) {
            const MapCandidate2& map = m.maps[k];
            // The rounded scale code, and the one a step nearer 0 (cheaper).
            const int step = map.scale > 0 ? 1 : -1;
            for (int scale = map.scale; scale != 0 && c.count < kOptions; scale -= step) {
              Option& option = c.options[c.count++];
              option.error = static_cast<float>(
                  map_error2(m.energy, map, scale, header.scale_bits) + dc_error);
              option.map = static_cast<std::uint8_t>(k);
              option.scale = static_cast<std::int8_t>(scale);
              if (scale != map.scale) break;
            }
          }
        }
        // The bits, from the model.
        const std::int64_t base = costs.dc(group, c.dc_residual);
        // With gradients every flat leaf says whether it has one.
        const std::int64_t no_plane = gradients_ ? costs.sloped(group, false) : 0;
        c.flat_bits = static_cast<float>((base + costs.flat(group, true) + no_plane) / 256.0);
        for (int p = 0; p < c.plane_count; ++p) {
          Plane& plane = c.planes[p];
          plane.bits =
              static_cast<float>((base + costs.flat(group, true) + costs.sloped(group, true) +
                                  costs.gradient(group, plane.gradient_x, plane.gradient_y)) /
                                 256.0);
        }
        for (int k = 0; k < c.count; ++k) {
          Option& option = c.options[k];
          const MapCandidate2& map = m.maps[option.map];
          int dw, dh;
          domain_size(shape.w_log2, shape.h_log2, map.orientation, &dw, &dh);
          const std::int64_t where =
              base + costs.flat(group, false) + costs.orientation(group, map.orientation) +
              costs.offset_x(group, map.domain_x - domain_home(x, w, dw, geometry.half_width)) +
              costs.offset_y(group, map.domain_y - domain_home(y, h, dh, geometry.half_height));
          // In sixteenths of a bit, the nearest (halves up): the costs are
          // never negative.
          const std::int64_t units = where + costs.scale(group, option.scale);
          option.sixteenths =
              static_cast<std::uint16_t>(std::min<std::int64_t>(65535, (units + 8) >> 4));
        }
      }
    }
  });
}

void PartitionChoice2::choose(double lambda) {
  // A top block's decisions read only its own blocks': the rows of top
  // blocks are chosen apart, on the threads, each shape by shape as below.
  const int top = 1 << top_log2_;
  const int bands = (picture_.height + top - 1) / top;
  parallel_for(bands, threads_, [&](int band, int) { choose_band(lambda, band); });
  estimated_bits_ = 0.0;
  for (int y = 0; y < picture_.height; y += top) {
    for (int x = 0; x < picture_.width; x += top) {
      estimated_bits_ += decision(top_log2_, top_log2_, x, y).bits;
    }
  }
}

void PartitionChoice2::choose_band(double lambda, int band) {
  const int top = 1 << top_log2_;
  for (const int s : order_) {
    const BlockShape2 shape = table_.shapes[s];
    const int w = 1 << shape.w_log2, h = 1 << shape.h_log2;
    const int columns = picture_.padded_width >> shape.w_log2;
    const int rows = picture_.padded_height >> shape.h_log2;
    const bool can_h = shape.h_log2 > min_log2_, can_v = shape.w_log2 > min_log2_;
    const int child_shapes[3] = {shape_of(shape.w_log2 - 1, shape.h_log2 - 1),
                                 shape_of(shape.w_log2, shape.h_log2 - 1),
                                 shape_of(shape.w_log2 - 1, shape.h_log2)};
    const bool allowed[3] = {can_h && can_v, can_h, can_v};
    const Split2 kinds[3] = {Split2::kQuad, Split2::kHorizontal, Split2::kVertical};
    const ShapeBits& shape_bits = shape_bits_[s];
    for (int j = band * top / h; j < std::min(rows, (band + 1) * top / h); ++j) {
      const int y = j * h;
      if (y >= picture_.height) break;
      for (int i = 0; i < columns; ++i) {
        const int x = i * w;
        if (x >= picture_.width) break;
        const std::size_t at = static_cast<std::size_t>(j) * columns + i;
        const LeafCosts& c = leaf_costs_[s][at];
        Decision& d = decisions_[s][at];
        d.split = Split2::kLeaf;
        d.option = kFlat;
        d.bits = c.flat_bits;
        d.cost = static_cast<float>(c.flat_error + lambda * c.flat_bits);
        for (int p = 0; p < c.plane_count; ++p) {
          const double cost = c.planes[p].error + lambda * c.planes[p].bits;
          if (cost < d.cost) {
            d.cost = static_cast<float>(cost);
            d.bits = c.planes[p].bits;
            d.option = static_cast<std::int8_t>(kPlane - p);
          }
        }
        for (int k = 0; k < c.count; ++k) {
          const double bits = c.options[k].sixteenths / 16.0;
          const double cost = c.options[k].error + lambda * bits;
          if (cost < d.cost) {
            d.cost = static_cast<float>(cost);
            d.bits = static_cast<float>(bits);
            d.option = static_cast<std::int8_t>(k);
          }
        }
        if (!can_h && !can_v) continue;
        d.bits += static_cast<float>(shape_bits.leaf);
        d.cost += static_cast<float>(lambda * shape_bits.leaf);
        for (int k = 0; k < 3; ++k) {
          if (!allowed[k] || child_shapes[k] < 0) continue;
          const BlockShape2 child = table_.shapes[child_shapes[k]];
          const int cw = 1 << child.w_log2, ch = 1 << child.h_log2;
          const int child_columns = picture_.padded_width >> child.w_log2;
          const std::vector<Decision>& subs = decisions_[child_shapes[k]];
          double cost = lambda * shape_bits.split[k], bits = shape_bits.split[k];
          for (int cy = y; cy < y + h; cy += ch) {
            for (int cx = x; cx < x + w; cx += cw) {
              if (cx >= picture_.width || cy >= picture_.height) continue;
              const Decision& sub =
                  subs[static_cast<std::size_t>(cy >> child.h_log2) * child_columns +
                       (cx >> child.w_log2)];
              cost += sub.cost;
              bits += sub.bits;
            }
          }
          if (cost < d.cost) {
            d.cost = static_cast<float>(cost);
            d.bits = static_cast<float>(bits);
            d.split = kinds[k];
          }
        }
      }
    }
  }
}

Split2 PartitionChoice2::split(int x, int y, int w_log2, int h_log2) const {
  if (shape_of(w_log2, h_log2) < 0) {
    // A shape the search never made (aspect 4): split it towards squares.
    return w_log2 > h_log2 ? Split2::kVertical : Split2::kHorizontal;
  }
  return decision(w_log2, h_log2, x, y).split;
}

LeafCode2 PartitionChoice2::leaf(const Leaf2& where, int prediction) const {
  LeafCode2 code;
  const int s = shape_of(where.w_log2, where.h_log2);
  const int columns = picture_.padded_width >> where.w_log2;
  const std::size_t at =
      static_cast<std::size_t>(where.y >> where.h_log2) * columns + (where.x >> where.w_log2);
  const BlockMatch2& m = table_.matches[s][at];
  const double mean = m.sum / (1 << (where.w_log2 + where.h_log2));
  code.dc_residual =
      quantised_residual(mean, prediction, mean_steps_[leaf_group(where.w_log2, where.h_log2)]);
  const int option = decisions_[s][at].option;
  if (option <= kPlane) {
    const Plane& plane = leaf_costs_[s][at].planes[kPlane - option];
    code.gradient_x = plane.gradient_x;
    code.gradient_y = plane.gradient_y;
  } else if (option >= 0) {
    const Option& chosen = leaf_costs_[s][at].options[option];
    const MapCandidate2& map = m.maps[chosen.map];
    code.scale = chosen.scale;
    code.orientation = map.orientation;
    code.domain_x = map.domain_x;
    code.domain_y = map.domain_y;
  }
  return code;
}

void PartitionPayload2::write(const Stream2Header& header, const PartitionChoice2& choice,
                              Stream2Model* model_after, std::vector<Leaf2>* leaves) {
  bytes_.clear();
  coder_ = RangeEncoder(&bytes_);
  WriteChosen chooser{choice};
  std::vector<Leaf2> own;
  std::vector<Leaf2>& written = leaves != nullptr ? *leaves : own;
  written.clear();
  walk(coder_, header, chooser, &written, model_after);
}

std::vector<std::uint8_t> PartitionPayload2::finish(const Stream2Header& header,
                                                    Residual2* residual) {
  // The coder only ever appends: a copy of it codes the rest after the
  // bytes let out so far, which are then cut back to the partition's.
  const std::size_t partition = bytes_.size();
  RangeEncoder rest = coder_;
  if (residual != nullptr) code_residual2(rest, header, residual);
  rest.finish();
  std::vector<std::uint8_t> payload(bytes_);
  bytes_.resize(partition);
  return payload;
}

std::vector<std::uint8_t> write_payload2(const Stream2Header& header,
                                         const PartitionChoice2& choice, Stream2Model* model_after,
                                         std::vector<Leaf2>* leaves, Residual2* residual) {
  PartitionPayload2 payload;
  payload.write(header, choice, model_after, leaves);
  return payload.finish(header, residual);
}

}  // namespace qln
