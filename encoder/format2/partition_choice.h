// The rate-distortion choice of a format-2 partition: for a Lagrange
// multiplier, every block is kept whole (flat or mapped) or split the way
// that costs least in squared error plus lambda times bits, the bits counted
// with a snapshot of the stream's adaptive model.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "encoder/format2/block_matching.h"
#include "stream/range_coder.h"
#include "stream/residual2_codes.h"
#include "stream/stream2_codes.h"

namespace qln {

// A block's first moments across and down it: the sums of its pixels
// times 2i + 1 - w and times 2j + 1 - h (i, j inside the block).
struct BlockMoments2 {
  float across = 0.0f, down = 0.0f;
};

// What the encoder decided for every block it may code.
class PartitionChoice2 {
 public:
  // `threads` counts the blocks' bits (0: one per core); the choice never depends on it.
  PartitionChoice2(const MatchTable2& table, const Padded2& picture, int threads = 1);

  // Counts every block's bits, whole or split, for the header's mean step
  // with `model` (never changed): what choose() weighs. `written`, the
  // leaves of a partition written before, when given, sets what a flat
  // leaf's gradient flag costs.
  void prepare(const Stream2Header& header, const Stream2Model& model,
               const std::vector<Leaf2>* written = nullptr);
  // Chooses the partition for lambda from the last prepare().
  void choose(double lambda);
  // Says that the match table has changed since the last prepare().
  void table_changed() { errors_valid_ = false; }

  // The writer's chooser (see code_partition2).
  Split2 split(int x, int y, int w_log2, int h_log2) const;
  LeafCode2 leaf(const Leaf2& where, int prediction) const;

  // The cost of the chosen partition as choose() estimated it.
  double estimated_bits() const { return estimated_bits_; }

 private:
  struct Decision {
    float cost = 0.0f;
    float bits = 0.0f;
    Split2 split = Split2::kLeaf;
    // The leaf's map (LeafCosts::options) when >= 0; kFlat; kPlane - p for
    // LeafCosts::planes[p].
    std::int8_t option = -1;
  };
  static constexpr int kFlat = -1, kPlane = -2;
  // A way to code a block as a leaf: one of its maps with a scale code.
  struct Option {
    float error = 0.0f;
    std::uint16_t sixteenths = 0;  // bits, in sixteenths of a bit
    std::uint8_t map = 0;
    std::int8_t scale = 0;
  };
  static constexpr int kOptions = 2 * kRings2;
  // A way to code a block as a flat leaf with a gradient (flag bit 3).
  struct Plane {
    float error = 0.0f, bits = 0.0f;
    std::int16_t gradient_x = 0, gradient_y = 0;  // in steps of four mean steps
  };
  static constexpr int kPlanes = 4;
  struct LeafCosts {
    float flat_error = 0.0f, flat_bits = 0.0f;
    std::int16_t dc_residual = 0;  // the mean's code
    std::uint8_t plane_count = 0;
    Plane planes[kPlanes];
    std::uint8_t count = 0;
    Option options[kOptions];
  };
  struct ShapeBits {
    double leaf = 0.0;
    double split[3] = {0.0, 0.0, 0.0};  // quad, horizontal, vertical
  };
  // choose() for the blocks in one row of top blocks.
  void choose_band(double lambda, int band);
  const Decision& decision(int w_log2, int h_log2, int x, int y) const;
  // The match table's index of a shape, or -1: looked up, not searched for.
  int shape_of(int w_log2, int h_log2) const {
    if (w_log2 < 0 || h_log2 < 0 || w_log2 >= kShapeSides || h_log2 >= kShapeSides) return -1;
    return shape_of_[w_log2][h_log2];
  }
  int cell_prediction(int x, int y, int w, int h) const;

  static constexpr int kShapeSides = kLargestTopBlockLog2 + 1;

  const MatchTable2& table_;
  const Padded2& picture_;
  std::int8_t shape_of_[kShapeSides][kShapeSides];
  std::vector<std::vector<BlockMoments2>> moments_;  // as the match table's blocks
  bool gradients_ = false;                           // from the header's flag bit 3
  int threads_ = 1;
  int mean_steps_[kLeafGroups] = {1, 1, 1, 1, 1};  // by leaf group, from the header
  int min_log2_ = 2, top_log2_ = 5;
  std::vector<int> order_;
  std::vector<ShapeBits> shape_bits_;
  std::vector<std::vector<LeafCosts>> leaf_costs_;
  std::vector<std::vector<Decision>> decisions_;
  std::vector<int> cell_means_;
  int cell_columns_ = 0;
  double estimated_bits_ = 0.0;
  // What the leaves' errors were last worked out for.
  struct ErrorsKey {
    int mean_steps[kLeafGroups] = {};
    bool gradients = false;
    int scale_bits = 0;
    bool operator==(const ErrorsKey& o) const {
      return std::equal(std::begin(mean_steps), std::end(mean_steps), std::begin(o.mean_steps)) &&
             gradients == o.gradients && scale_bits == o.scale_bits;
    }
  };
  ErrorsKey errors_key_;
  bool errors_valid_ = false;
};

// A payload's partition written once, then finished as it is or with a
// residual section after it, as often as asked: a trial writes the
// partition, decodes it, and only then chooses its residual.
class PartitionPayload2 {
 public:
  PartitionPayload2() = default;
  PartitionPayload2(const PartitionPayload2&) = delete;  // the coder points into it
  PartitionPayload2& operator=(const PartitionPayload2&) = delete;

  // Writes the partition; as write_payload2 for *model_after and *leaves.
  void write(const Stream2Header& header, const PartitionChoice2& choice,
             Stream2Model* model_after = nullptr, std::vector<Leaf2>* leaves = nullptr);
  // The payload: the partition last written, then `residual` when given
  // (the header then has flag bit 2).
  std::vector<std::uint8_t> finish(const Stream2Header& header, Residual2* residual = nullptr);

 private:
  std::vector<std::uint8_t> bytes_;  // what the coder has let out so far
  RangeEncoder coder_{&bytes_};
};

// Writes the payload for a chooser; returns the final state of the model
// through *model_after when given. `leaves`, when given, is where the
// written leaves are collected: a caller that writes often keeps its memory.
// `residual`, when given, is the section written after the partition (the
// header then has flag bit 2).
std::vector<std::uint8_t> write_payload2(const Stream2Header& header,
                                         const PartitionChoice2& choice,
                                         Stream2Model* model_after = nullptr,
                                         std::vector<Leaf2>* leaves = nullptr,
                                         Residual2* residual = nullptr);

}  // namespace qln
