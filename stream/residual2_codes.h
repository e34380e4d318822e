// The format-2 residual section (flag bit 2): 8 x 8 blocks of quantised
// transform levels that correct the decoded picture, their symbols written
// once for the writer, the reader and the encoder's bit counting.
//
// The section follows the partition in the same range-coded payload, with
// models of its own that start at 2048:
//   step            8 plain bits: step - 1 (the step is 1..256)
//   regions         16 x 16 squares of the picture in rows, each a flag
//                   (context: coded regions left and above, 0..2);
//   blocks          in a coded region, its 8 x 8 quarters inside the picture
//                   (top-left, top-right, bottom-left, bottom-right), each a
//                   flag (context: coded blocks left and above, 0..2);
//   levels          in a coded block, along the zigzag: a significance flag
//                   at positions 0..62 (position 63 is significant when no
//                   earlier one was the last), and for a significant level
//                   its sign, its magnitude - 1 (Golomb, by position class)
//                   and, before position 63, whether it is the last.
// docs/format-2.md gives the transform and how the levels are added.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "stream/range_coder.h"
#include "stream/status.h"
#include "stream/stream2_codes.h"

namespace qln {

constexpr int kResidualSide = 8;         // the transform's blocks
constexpr int kResidualRegionSide = 16;  // the squares a flag covers
constexpr int kResidualCoefficients = kResidualSide * kResidualSide;
constexpr int kMostResidualStep = 256;
constexpr int kResidualStepBits = 8;
// The largest level magnitude the Golomb code carries.
constexpr int kMostResidualLevel = kMaxGolombValue + 1;

// The transform's rows (orthogonal; squared lengths 512 for rows 0 and 4,
// 578 for the odd rows, 320 for rows 2 and 6) and the weight of a level at
// frequencies (u, v), by the classes of those lengths, making every level's
// step near the same in the orthonormal basis.
constexpr int kResidualBasis[kResidualSide][kResidualSide] = {
    {8, 8, 8, 8, 8, 8, 8, 8},     {12, 10, 6, 3, -3, -6, -10, -12},
    {8, 4, -4, -8, -8, -4, 4, 8}, {10, -3, -12, -6, 6, 12, 3, -10},
    {8, -8, -8, 8, 8, -8, -8, 8}, {6, -12, 3, 10, -10, -3, 12, -6},
    {4, -8, 8, -4, -4, 8, -8, 4}, {3, -6, 10, -12, 12, -10, 6, -3}};
constexpr int kResidualBasisNorm[kResidualSide] = {512, 578, 320, 578, 512, 578, 320, 578};

inline int residual_level_weight(int u, int v) {
  constexpr int kWeights[3][3] = {{16, 15, 20}, {15, 14, 19}, {20, 19, 26}};
  const auto row_class = [](int r) { return (r & 1) ? 1 : ((r & 3) == 2 ? 2 : 0); };
  return kWeights[row_class(u)][row_class(v)];
}

// The zigzag order of a block's levels, each a row * 8 + column index
// (row: vertical frequency, column: horizontal): anti-diagonals from the
// top-left, the odd ones walked down to the left, the even ones up.
struct ResidualZigzag2 {
  int at[kResidualCoefficients] = {};
  constexpr ResidualZigzag2() {
    int k = 0;
    for (int d = 0; d < 2 * kResidualSide - 1; ++d) {
      for (int i = 0; i <= d; ++i) {
        const int row = (d & 1) ? i : d - i, column = d - row;
        if (row < kResidualSide && column < kResidualSide) at[k++] = row * kResidualSide + column;
      }
    }
  }
};
constexpr ResidualZigzag2 kResidualOrder;
constexpr const int* kResidualZigzag = kResidualOrder.at;

// One coded block: its place among the picture's 8 x 8 blocks (row-major,
// ceil(width / 8) a row) and its levels, row * 4 + column.
struct ResidualBlock2 {
  int index = 0;
  std::int16_t levels[kResidualCoefficients] = {};
};

// A whole section: the step and the coded blocks in the order they are coded.
struct Residual2 {
  int step = 0;  // 1..256 once read; 0 when the stream has none
  std::vector<ResidualBlock2> blocks;
};

constexpr int kResidualLevelClasses = 4;

inline int residual_level_class(int position) {
  return position == 0 ? 0 : (position < 6 ? 1 : (position < 15 ? 2 : 3));
}

struct Residual2Model {
  BitModel region[3];
  BitModel block[3];
  BitModel significant[kResidualCoefficients - 1];
  BitModel last[kResidualCoefficients - 1];
  BitModel sign[kResidualLevelClasses];
  GolombModel2 magnitude[kResidualLevelClasses];
};

// The blocks' grid over a picture of the header's size.
struct ResidualGrid2 {
  int block_columns = 0, block_rows = 0;
  int region_columns = 0, region_rows = 0;
  explicit ResidualGrid2(const Stream2Header& h)
      : block_columns((h.width + kResidualSide - 1) / kResidualSide),
        block_rows((h.height + kResidualSide - 1) / kResidualSide),
        region_columns((h.width + kResidualRegionSide - 1) / kResidualRegionSide),
        region_rows((h.height + kResidualRegionSide - 1) / kResidualRegionSide) {}
};

// Which regions and blocks so far are coded, for the contexts of their
// flags: the region row being coded and the one above it; this region row's
// two rows of blocks and the row of blocks above them.
class ResidualNeighbours2 {
 public:
  explicit ResidualNeighbours2(const ResidualGrid2& grid)
      : block_columns_(grid.block_columns),
        region_coded_(static_cast<std::size_t>(grid.region_columns), 0),
        region_above_(region_coded_.size(), 0),
        block_coded_(static_cast<std::size_t>(grid.block_columns) * 2, 0),
        block_above_(static_cast<std::size_t>(grid.block_columns), 0) {}

  // Before the first region of region row `ry`.
  void start_region_row(int ry) {
    region_above_.swap(region_coded_);
    std::fill(region_coded_.begin(), region_coded_.end(), 0);
    if (ry > 0) {
      std::copy(block_coded_.begin() + block_columns_, block_coded_.end(), block_above_.begin());
    }
    std::fill(block_coded_.begin(), block_coded_.end(), 0);
  }

  // Region rx's context: the coded regions left of it and above it, 0..2.
  int region_context(int rx) const { return (rx > 0 && region_coded_[rx - 1]) + region_above_[rx]; }
  void set_region(int rx, bool coded) { region_coded_[rx] = coded ? 1 : 0; }

  // Block (bx, by)'s context, by in this region row: the coded blocks left
  // of it and above it, 0..2.
  int block_context(int bx, int by) const {
    const std::size_t line = line_of(by);
    const int above = (by & 1) ? block_coded_[bx] : block_above_[bx];
    return (bx > 0 && block_coded_[line + bx - 1]) + above;
  }
  void set_block(int bx, int by, bool coded) { block_coded_[line_of(by) + bx] = coded ? 1 : 0; }

 private:
  std::size_t line_of(int by) const { return static_cast<std::size_t>(by & 1) * block_columns_; }

  int block_columns_;
  std::vector<std::uint8_t> region_coded_, region_above_;
  std::vector<std::uint8_t> block_coded_, block_above_;
};

// One block's levels along the zigzag. The writer's levels come from
// `wanted` (at least one not 0); the reader's go to *levels, all zero on
// entry.
template <class Coder>
[[gnu::always_inline]] inline void code_residual_levels2(Coder& coder, Residual2Model& model,
                                                         const std::int16_t* wanted,
                                                         std::int16_t* levels) {
  constexpr bool reading = std::is_same<Coder, RangeDecoder>::value;
  // The reader never looks at `wanted`, and sets only the significant
  // levels: its *levels must start all zero.
  int last_wanted = 0;
  if constexpr (!reading) {
    for (int k = 0; k < kResidualCoefficients; ++k) {
      if (wanted[kResidualZigzag[k]] != 0) last_wanted = k;
    }
  }
  for (int k = 0; k < kResidualCoefficients; ++k) {
    const int at = kResidualZigzag[k];
    const int want = reading ? 0 : wanted[at];
    if constexpr (!reading) levels[at] = 0;
    const bool significant =
        k == kResidualCoefficients - 1 || coder.code(model.significant[k], want != 0 ? 1 : 0) != 0;
    if (!significant) continue;
    const int c = residual_level_class(k);
    const int negative = coder.code(model.sign[c], want < 0 ? 1 : 0);
    const int magnitude = code_golomb(coder, model.magnitude[c], (want < 0 ? -want : want) - 1) + 1;
    levels[at] = static_cast<std::int16_t>(negative ? -magnitude : magnitude);
    if (k == kResidualCoefficients - 1) break;
    if (coder.code(model.last[k], k == last_wanted ? 1 : 0) != 0) break;
  }
}

// The whole section. The writer codes *residual (its blocks in coding
// order, none wholly outside the picture); the reader fills it. A reader's
// refusal is kInvalidStream when the payload runs out.
template <class Coder>
Status code_residual2(Coder& coder, const Stream2Header& header, Residual2* residual) {
  Residual2Model model;
  const ResidualGrid2 grid(header);
  constexpr bool reading = std::is_same<Coder, RangeDecoder>::value;
  if constexpr (reading) {
    residual->step = static_cast<int>(coder.code_plain(0, kResidualStepBits)) + 1;
    residual->blocks.clear();
    // Room for every block of a picture up to 1024 x 1024 at once, not
    // regrown and copied as it fills; a bound, as a stream's header alone
    // is no reason to set aside more.
    residual->blocks.reserve(std::min<std::size_t>(
        static_cast<std::size_t>(grid.block_columns) * grid.block_rows, std::size_t{1} << 14));
  } else {
    coder.code_plain(static_cast<std::uint32_t>(residual->step - 1), kResidualStepBits);
  }
  ResidualNeighbours2 coded(grid);
  std::vector<ResidualBlock2> written;
  if (!reading) written.swap(residual->blocks);
  std::size_t next = 0;  // the writer's next block
  const ResidualBlock2 none{};
  for (int ry = 0; ry < grid.region_rows; ++ry) {
    coded.start_region_row(ry);
    for (int rx = 0; rx < grid.region_columns; ++rx) {
      const ResidualBlock2* pending = next < written.size() ? &written[next] : nullptr;
      const int pending_column = pending ? pending->index % grid.block_columns : -1;
      const int pending_row = pending ? pending->index / grid.block_columns : -1;
      const bool want_region = pending && pending_column / 2 == rx && pending_row / 2 == ry;
      const bool region =
          coder.code(model.region[coded.region_context(rx)], want_region ? 1 : 0) != 0;
      coded.set_region(rx, region);
      if (!region) continue;
      for (int q = 0; q < 4; ++q) {
        const int bx = 2 * rx + (q & 1), by = 2 * ry + (q >> 1);
        if (bx >= grid.block_columns || by >= grid.block_rows) continue;
        const int index = by * grid.block_columns + bx;
        pending = next < written.size() ? &written[next] : nullptr;
        const bool want = pending && pending->index == index;
        const bool block_flag = coder.code(model.block[coded.block_context(bx, by)], want ? 1 : 0) != 0;
        coded.set_block(bx, by, block_flag);
        if (!block_flag) continue;
        if constexpr (reading) {
          // Read straight into the section's own list, no copy of the block;
          // its levels start zero.
          residual->blocks.emplace_back();
          ResidualBlock2& block = residual->blocks.back();
          block.index = index;
          code_residual_levels2(coder, model, none.levels, block.levels);
        } else {
          ResidualBlock2 block;
          block.index = index;
          code_residual_levels2(coder, model, want ? pending->levels : none.levels, block.levels);
          if (want) ++next;
        }
      }
    }
    if (past_end(coder)) return stream_fault(StreamFault::Kind::kEndsBeforeLastBlock);
  }
  if (!reading) written.swap(residual->blocks);
  return Status{};
}

}  // namespace qln
