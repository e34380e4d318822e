// The format-2 payload's symbols and partition walk, written once for the
// writer, the reader and the encoder's bit counting (a Coder is a
// RangeEncoder, a RangeDecoder or a BitCounter).
//
// The walk visits the picture's top blocks (2^top_log2 square, over the
// picture padded to a multiple of them) in rows, top to bottom, and codes
// each as a tree of rectangles whose sides are powers of two:
//   split flag      when a side may still be halved (side > 2^min_log2);
//   quad flag       when both may: 1 = four quarters;
//   vertical flag   otherwise when both may: 1 = left and right halves,
//                   0 = top and bottom halves; when only one side may be
//                   halved, that is the split;
//   children        quarters top-left, top-right, bottom-left, bottom-right;
//                   halves top then bottom, left then right. A child that
//                   lies wholly right of or below the picture is skipped.
//   leaf record     dc residual (in the leaf's mean step: the header's, or
//                   with flag bit 0 scaled by the leaf's size class), scale
//                   code, and for a non-zero scale the orientation and the
//                   domain's offset from its home; with flag bit 3, a flat
//                   leaf then says whether it has a gradient and gives its
//                   rises across and down the block (in four mean steps).
// docs/format-2.md gives each symbol's binarisation and contexts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "stream/range_coder.h"
#include "stream/status.h"
#include "stream/stream2_format.h"

namespace qln {

// How a block of the partition is divided.
enum class Split2 : std::uint8_t { kLeaf, kQuad, kHorizontal, kVertical };

// One leaf of a format-2 partition, at the picture's own scale.
struct Leaf2 {
  int x = 0, y = 0;          // top-left pixel
  int w_log2 = 0, h_log2 = 0;
  int dc = 0;                // the block's mean grey level, 0..255
  int scale = 0;             // scale code; 0 for a flat block
  int orientation = 0;       // bit 0 mirror left-right, bit 1 top-bottom, bit 2 transpose
  int domain_x = 0, domain_y = 0;  // top-left of the domain in the half-size picture
  // A flat leaf's plane about its mean, in grey levels: from the block's
  // left edge to its right (rise_x) and from its top to its bottom
  // (rise_y); see gradient_ramp. 0 for a mapped leaf.
  int rise_x = 0, rise_y = 0;
};

// What the writer chooses for a leaf, given the mean the reader will predict.
struct LeafCode2 {
  int dc_residual = 0;  // dc = clamp(prediction + dc_residual * leaf_mean_step, 0, 255)
  int scale = 0;
  int orientation = 0;
  int domain_x = 0, domain_y = 0;
  int gradient_x = 0, gradient_y = 0;  // rises in four of the leaf's mean steps (flag bit 3)
};

// code_golomb, code_signed and code_leaf2 are always inlined into the
// partition walk: the reader's range and code then stay in registers through
// a leaf's symbols instead of being stored and loaded again at every call,
// which lengthened the chain each decoded bit waits on (a sixth of the
// partition's reading time on textured pictures).

// The largest class of the Elias-gamma-like codes: values 0 .. 2^(kMaxClass+1)-2.
constexpr int kMaxGolombClass = 12;
constexpr int kMaxGolombValue = (1 << (kMaxGolombClass + 1)) - 2;

struct GolombModel2 {
  BitModel prefix[kMaxGolombClass];
  BitModel suffix[kMaxGolombClass + 1][kMaxGolombClass];
};

struct SignedModel2 {
  BitModel zero;
  BitModel sign;
  GolombModel2 magnitude;
};

constexpr int kShapeClasses = 6;  // side log2 - 1
constexpr int kLeafGroups = 5;

struct Stream2Model {
  BitModel split[kShapeClasses][kShapeClasses][3];
  BitModel quad[kShapeClasses][kShapeClasses];
  BitModel vertical[kShapeClasses][kShapeClasses];
  SignedModel2 dc[kLeafGroups];
  BitModel flat[kLeafGroups][3];
  BitModel scale_sign[kLeafGroups];
  GolombModel2 scale_magnitude[kLeafGroups];
  BitModel orientation[kLeafGroups][8];
  SignedModel2 offset_x[kLeafGroups];
  SignedModel2 offset_y[kLeafGroups];
  // Flag bit 3: a flat leaf's [group][neighbours with a gradient], then the rises.
  BitModel gradient[kLeafGroups][3];
  SignedModel2 gradient_x[kLeafGroups];
  SignedModel2 gradient_y[kLeafGroups];
};

inline int leaf_group(int w_log2, int h_log2) {
  return std::min(kLeafGroups - 1, (w_log2 + h_log2 - 2) / 2);
}

// With mean steps by size, a leaf group's step is dc_step times this many
// eighths: coarser for small blocks, whose means cost the same bits for
// fewer pixels.
constexpr int kMeanStepEighths[kLeafGroups] = {20, 13, 8, 5, 3};

// The step a leaf of this group quantises its mean with.
inline int leaf_mean_step(const Stream2Header& header, int group) {
  if ((header.flags & kStream2MeanStepsBySize) == 0) return header.dc_step;
  return std::max(1, (header.dc_step * kMeanStepEighths[group] + 4) >> 3);
}

// The steepest rise a leaf's gradient may have across or down its block,
// in grey levels: its ramps then stay within +-256.
constexpr int kMaxGradientRise = 512;

// A flat leaf's gradient rises in steps of four of its mean steps: finer
// steps cost more bits than the planes they fit better give back.
constexpr int kGradientStepMeanSteps = 4;

// -1 for 0.
inline int floor_log2_of(unsigned v) { return v == 0 ? -1 : 31 - __builtin_clz(v); }

// 0 .. kMaxGolombValue: class c = floor(log2(v + 1)) as c ones and a zero
// (no zero after kMaxGolombClass ones), then the c bits of v + 1 below its
// leading one, highest first.
template <class Coder>
[[gnu::always_inline]] inline int code_golomb(Coder& coder, GolombModel2& m, int v) {
  const int want = floor_log2_of(static_cast<unsigned>(v) + 1u);
  int cls = 0;
  while (cls < kMaxGolombClass && coder.code(m.prefix[cls], cls < want ? 1 : 0) != 0) ++cls;
  int value = 1;
  for (int j = cls - 1; j >= 0; --j) {
    value = (value << 1) | coder.code(m.suffix[cls][j], ((v + 1) >> j) & 1);
  }
  return value - 1;
}

// Any value of magnitude up to kMaxGolombValue + 1: zero flag, sign, magnitude - 1.
template <class Coder>
[[gnu::always_inline]] inline int code_signed(Coder& coder, SignedModel2& m, int v) {
  if (coder.code(m.zero, v == 0 ? 1 : 0) != 0) return 0;
  const int negative = coder.code(m.sign, v < 0 ? 1 : 0);
  const int magnitude = code_golomb(coder, m.magnitude, (v < 0 ? -v : v) - 1) + 1;
  return negative ? -magnitude : magnitude;
}

// What a leaf's gradient adds to the pixels of column (or row) i of a block
// 2^side_log2 pixels wide (or high) on the decoding grid: the rise times the
// pixel centre's place across the block, (2i + 1) / 2^(side_log2 + 1) - 1/2,
// rounded to the nearest (halves up). The same plane at every zoom.
inline int gradient_ramp(int rise, int i, int side_log2) {
  return (rise * (2 * i + 1 - (1 << side_log2)) + (1 << side_log2)) >> (side_log2 + 1);
}

// The sizes a partition of this header works on, at the picture's scale.
struct Stream2Geometry {
  int width = 0, height = 0;             // the picture
  int padded_width = 0, padded_height = 0;  // multiples of the top block side
  int cell_columns = 0, cell_rows = 0;   // 2 x 2 cells of the padded picture
  int half_width = 0, half_height = 0;   // the half-size picture domains lie in

  explicit Stream2Geometry(const Stream2Header& h) : width(h.width), height(h.height) {
    const int top = 1 << h.top_log2;
    padded_width = (h.width + top - 1) / top * top;
    padded_height = (h.height + top - 1) / top * top;
    cell_columns = padded_width >> kSmallestBlockLog2;
    cell_rows = padded_height >> kSmallestBlockLog2;
    half_width = padded_width / 2;
    half_height = padded_height / 2;
  }
};

// A domain's width and height in the half-size picture for a leaf's
// orientation, and its home: the domain centred on the leaf, moved inside.
inline void domain_size(int w_log2, int h_log2, int orientation, int* dw, int* dh) {
  const int w = 1 << w_log2, h = 1 << h_log2;
  *dw = (orientation & 4) ? h : w;
  *dh = (orientation & 4) ? w : h;
}

inline int domain_home(int position, int side, int domain_side, int half_extent) {
  const int home = (2 * position + side) / 4 - domain_side / 2;
  return std::max(0, std::min(home, half_extent - domain_side));
}

// The rounded mean of `count` values summing to `sum`, (sum + count / 2) /
// count, by a multiplication: exact for the means predict_dc takes (count
// 1 .. kMostMeanCells, sums of grey levels), as ceil(2^32 / count) errs by
// less than 2^-17 of a unit there and a mean's fraction is never nearer 1
// than 1 / count.
constexpr int kMostMeanCells = 2 << (kLargestBlockLog2 - kSmallestBlockLog2);
struct MeanReciprocals {
  std::uint32_t of[kMostMeanCells + 1] = {};
  constexpr MeanReciprocals() {
    for (int c = 2; c <= kMostMeanCells; ++c) {
      of[c] = static_cast<std::uint32_t>(((std::uint64_t{1} << 32) + c - 1) / c);
    }
  }
};
constexpr MeanReciprocals kMeanReciprocals;
inline int rounded_mean(int sum, int count) {
  if (count == 1) return sum;
  const std::uint64_t n = static_cast<std::uint64_t>(sum + count / 2);
  return static_cast<int>((n * kMeanReciprocals.of[count]) >> 32);
}

// What the walk knows of the leaves coded so far, cell by cell: each cell's
// record in one word, so that a neighbour is one load.
class CellMap2 {
 public:
  explicit CellMap2(const Stream2Geometry& g)
      : columns_(g.cell_columns),
        rows_(g.cell_rows),
        cells_(static_cast<std::size_t>(columns_) * rows_) {}

  // The reader's prediction of a leaf's mean: the rounded mean of the means
  // of the coded cells along its top and left edges, 128 when there are none.
  int predict_dc(int x, int y, int w, int h) const;
  // Left and top neighbours (cells at the top-left corner) whose leaves are
  // smaller than area_log2, and that are flat.
  int smaller_neighbours(int x, int y, int area_log2) const;
  int flat_neighbours(int x, int y) const;
  // Left and top neighbours whose leaves have a gradient.
  int sloped_neighbours(int x, int y) const;
  void record(const Leaf2& leaf);

 private:
  static constexpr std::uint8_t kFlat = 1, kSloped = 2;
  struct Cell {
    std::int16_t dc = -1;  // -1 until coded
    std::uint8_t area_log2 = 0;
    std::uint8_t marks = 0;  // kFlat, kSloped (none until coded)
  };
  int index(int cx, int cy) const { return cy * columns_ + cx; }
  // The number of the left and top neighbours of cell (cx, cy) that pass.
  template <class Test>
  int neighbours(int x, int y, Test test) const {
    const int cx = x >> kSmallestBlockLog2, cy = y >> kSmallestBlockLog2;
    int n = 0;
    if (cx > 0 && test(cells_[index(cx - 1, cy)])) ++n;
    if (cy > 0 && test(cells_[index(cx, cy - 1)])) ++n;
    return n;
  }
  int columns_, rows_;
  std::vector<Cell> cells_;
};

inline int CellMap2::predict_dc(int x, int y, int w, int h) const {
  const int cx = x >> kSmallestBlockLog2, cy = y >> kSmallestBlockLog2;
  const int cw = w >> kSmallestBlockLog2, ch = h >> kSmallestBlockLog2;
  int sum = 0, count = 0;
  if (cy > 0) {
    const Cell* above = cells_.data() + index(cx, cy - 1);
    for (int i = 0; i < cw; ++i) {
      const int v = above[i].dc;
      if (v >= 0) sum += v, ++count;
    }
  }
  if (cx > 0) {
    const Cell* left = cells_.data() + index(cx - 1, cy);
    for (int j = 0; j < ch; ++j, left += columns_) {
      const int v = left->dc;
      if (v >= 0) sum += v, ++count;
    }
  }
  return count == 0 ? 128 : rounded_mean(sum, count);
}

inline int CellMap2::smaller_neighbours(int x, int y, int area_log2) const {
  return neighbours(x, y,
                    [area_log2](const Cell& c) { return c.dc >= 0 && c.area_log2 < area_log2; });
}

inline int CellMap2::flat_neighbours(int x, int y) const {
  return neighbours(x, y, [](const Cell& c) { return (c.marks & kFlat) != 0; });
}

inline int CellMap2::sloped_neighbours(int x, int y) const {
  return neighbours(x, y, [](const Cell& c) { return (c.marks & kSloped) != 0; });
}

inline void CellMap2::record(const Leaf2& leaf) {
  const int cx = leaf.x >> kSmallestBlockLog2, cy = leaf.y >> kSmallestBlockLog2;
  const int cw = std::min((1 << leaf.w_log2) >> kSmallestBlockLog2, columns_ - cx);
  const int ch = std::min((1 << leaf.h_log2) >> kSmallestBlockLog2, rows_ - cy);
  Cell cell;
  cell.dc = static_cast<std::int16_t>(leaf.dc);
  cell.area_log2 = static_cast<std::uint8_t>(leaf.w_log2 + leaf.h_log2);
  cell.marks = static_cast<std::uint8_t>((leaf.scale == 0 ? kFlat : 0) |
                                         (leaf.rise_x != 0 || leaf.rise_y != 0 ? kSloped : 0));
  for (int j = 0; j < ch; ++j) {
    Cell* row = cells_.data() + index(cx, cy + j);
    for (int i = 0; i < cw; ++i) row[i] = cell;
  }
}

// With flag bit 3, the end of a flat leaf's record: whether it has a
// gradient (in context of its left and top neighbours' gradients), then its
// rises across and down the block in `step` (kGradientStepMeanSteps mean steps).
template <class Coder>
[[gnu::always_inline]] inline Status code_gradient2(Coder& coder, Stream2Model& model,
                                                    const CellMap2& cells, int group, int step,
                                                    const LeafCode2& choice, Leaf2* leaf) {
  const int context = cells.sloped_neighbours(leaf->x, leaf->y);
  const int wanted = choice.gradient_x != 0 || choice.gradient_y != 0 ? 1 : 0;
  if (coder.code(model.gradient[group][context], wanted) == 0) return Status{};
  const int gx = code_signed(coder, model.gradient_x[group], choice.gradient_x);
  const int gy = code_signed(coder, model.gradient_y[group], choice.gradient_y);
  if ((gx < 0 ? -gx : gx) * step > kMaxGradientRise ||
      (gy < 0 ? -gy : gy) * step > kMaxGradientRise) {
    return stream_fault(StreamFault::Kind::kGradientTooSteep);
  }
  leaf->rise_x = gx * step;
  leaf->rise_y = gy * step;
  return Status{};
}

// Codes one leaf's record, its mean predicted as `prediction` (the cells'
// predict_dc). The chooser's code is written by an encoder and ignored by
// the reader; the leaf as the reader sees it comes back in *leaf.
// Returns kInvalidStream with the fault for a record no picture can have.
template <class Coder>
[[gnu::always_inline]] inline Status code_leaf2(Coder& coder, Stream2Model& model,
                                                const Stream2Header& header,
                                                const Stream2Geometry& geometry,
                                                const CellMap2& cells, int prediction,
                                                const LeafCode2& choice, Leaf2* leaf) {
  const int w = 1 << leaf->w_log2, h = 1 << leaf->h_log2;
  const int group = leaf_group(leaf->w_log2, leaf->h_log2);
  const int residual = code_signed(coder, model.dc[group], choice.dc_residual);
  const int mean_step = leaf_mean_step(header, group);
  leaf->dc = std::max(0, std::min(255, prediction + residual * mean_step));
  const bool gradients = (header.flags & kStream2Gradients) != 0;

  const int flat_context = cells.flat_neighbours(leaf->x, leaf->y);
  leaf->scale = 0;
  leaf->orientation = 0;
  leaf->domain_x = leaf->domain_y = 0;
  leaf->rise_x = leaf->rise_y = 0;
  if (coder.code(model.flat[group][flat_context], choice.scale == 0 ? 1 : 0) != 0) {
    if (!gradients) return Status{};
    return code_gradient2(coder, model, cells, group, kGradientStepMeanSteps * mean_step, choice,
                          leaf);
  }

  const int negative = coder.code(model.scale_sign[group], choice.scale < 0 ? 1 : 0);
  const int wanted = choice.scale < 0 ? -choice.scale : choice.scale;
  const int magnitude = code_golomb(coder, model.scale_magnitude[group], wanted - 1) + 1;
  if (magnitude > (1 << header.scale_bits)) return stream_fault(StreamFault::Kind::kScaleAboveOne);
  leaf->scale = negative ? -magnitude : magnitude;

  int node = 1;
  for (int bit = 2; bit >= 0; --bit) {
    node = 2 * node + coder.code(model.orientation[group][node], (choice.orientation >> bit) & 1);
  }
  leaf->orientation = node - 8;

  int dw, dh;
  domain_size(leaf->w_log2, leaf->h_log2, leaf->orientation, &dw, &dh);
  if (dw > geometry.half_width || dh > geometry.half_height) {
    return stream_fault(StreamFault::Kind::kDomainTooLarge);
  }
  const int home_x = domain_home(leaf->x, w, dw, geometry.half_width);
  const int home_y = domain_home(leaf->y, h, dh, geometry.half_height);
  leaf->domain_x = home_x + code_signed(coder, model.offset_x[group], choice.domain_x - home_x);
  leaf->domain_y = home_y + code_signed(coder, model.offset_y[group], choice.domain_y - home_y);
  if (leaf->domain_x < 0 || leaf->domain_x > geometry.half_width - dw || leaf->domain_y < 0 ||
      leaf->domain_y > geometry.half_height - dh) {
    return stream_fault(StreamFault::Kind::kDomainOutside);
  }
  return Status{};
}

// Whether a reader has run past its payload; writers and counters never do.
inline bool past_end(const RangeDecoder& decoder) { return decoder.overran(); }
template <class Coder>
bool past_end(const Coder&) {
  return false;
}

// The whole partition. The chooser answers split(x, y, w_log2, h_log2) ->
// Split2 and leaf(const Leaf2& where, int prediction) -> LeafCode2 for an
// encoder (a reader's chooser answers anything). Every leaf as the reader
// sees it is appended to *leaves; the model's final state goes to
// *model_after when given. A reader's refusal is kInvalidStream with the
// fault.
template <class Coder, class Chooser>
Status code_partition2(Coder& coder, const Stream2Header& header, Chooser& chooser,
                       std::vector<Leaf2>* leaves, Stream2Model* model_after = nullptr) {
  Stream2Model model;
  const Stream2Geometry geometry(header);
  CellMap2 cells(geometry);
  const int top = 1 << header.top_log2;

  struct Node {
    int x, y, w_log2, h_log2;
  };
  std::vector<Node> stack;
  for (int ty = 0; ty < geometry.padded_height; ty += top) {
    for (int tx = 0; tx < geometry.padded_width; tx += top) {
      stack.push_back({tx, ty, header.top_log2, header.top_log2});
      while (!stack.empty()) {
        const Node n = stack.back();
        stack.pop_back();
        const bool can_h = n.h_log2 > header.min_log2, can_v = n.w_log2 > header.min_log2;
        Split2 split = Split2::kLeaf;
        if (can_h || can_v) {
          const Split2 wanted = chooser.split(n.x, n.y, n.w_log2, n.h_log2);
          const int sw = n.w_log2 - kSmallestBlockLog2, sh = n.h_log2 - kSmallestBlockLog2;
          const int context = cells.smaller_neighbours(n.x, n.y, n.w_log2 + n.h_log2);
          if (coder.code(model.split[sw][sh][context], wanted == Split2::kLeaf ? 0 : 1) != 0) {
            if (can_h && can_v) {
              if (coder.code(model.quad[sw][sh], wanted == Split2::kQuad ? 1 : 0) != 0) {
                split = Split2::kQuad;
              } else {
                split = coder.code(model.vertical[sw][sh], wanted == Split2::kVertical ? 1 : 0) != 0
                            ? Split2::kVertical
                            : Split2::kHorizontal;
              }
            } else {
              split = can_h ? Split2::kHorizontal : Split2::kVertical;
            }
          }
        }
        if (split == Split2::kLeaf) {
          Leaf2 leaf;
          leaf.x = n.x;
          leaf.y = n.y;
          leaf.w_log2 = n.w_log2;
          leaf.h_log2 = n.h_log2;
          const int prediction =
              cells.predict_dc(n.x, n.y, 1 << n.w_log2, 1 << n.h_log2);
          const LeafCode2 choice = chooser.leaf(leaf, prediction);
          const Status coded =
              code_leaf2(coder, model, header, geometry, cells, prediction, choice, &leaf);
          if (!coded.ok()) return coded;
          cells.record(leaf);
          leaves->push_back(leaf);
          // A reader stops at once when the payload has run out, so that a
          // short file naming a large picture costs no more than its bytes.
          if (past_end(coder)) return stream_fault(StreamFault::Kind::kEndsBeforeLastBlock);
          continue;
        }
        // Children go on the stack last first, so that they are visited in order.
        const int hw = 1 << (n.w_log2 - 1), hh = 1 << (n.h_log2 - 1);
        Node children[4];
        int count = 0;
        if (split == Split2::kQuad) {
          children[count++] = {n.x, n.y, n.w_log2 - 1, n.h_log2 - 1};
          children[count++] = {n.x + hw, n.y, n.w_log2 - 1, n.h_log2 - 1};
          children[count++] = {n.x, n.y + hh, n.w_log2 - 1, n.h_log2 - 1};
          children[count++] = {n.x + hw, n.y + hh, n.w_log2 - 1, n.h_log2 - 1};
        } else if (split == Split2::kHorizontal) {
          children[count++] = {n.x, n.y, n.w_log2, n.h_log2 - 1};
          children[count++] = {n.x, n.y + hh, n.w_log2, n.h_log2 - 1};
        } else {
          children[count++] = {n.x, n.y, n.w_log2 - 1, n.h_log2};
          children[count++] = {n.x + hw, n.y, n.w_log2 - 1, n.h_log2};
        }
        for (int i = count - 1; i >= 0; --i) {
          if (children[i].x < geometry.width && children[i].y < geometry.height) {
            stack.push_back(children[i]);
          }
        }
      }
    }
  }
  if (model_after != nullptr) *model_after = model;
  return Status{};
}

}  // namespace qln
