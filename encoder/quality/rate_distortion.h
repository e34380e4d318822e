// Rate-distortion quadtree of the quality mode: splits and records chosen
// bottom-up by distortion plus lambda times bits, the bits counted exactly as
// the stream holds them, and the stream written from those choices.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "encoder/quality/leaf_search.h"
#include "stream/gray_plane.h"
#include "stream/stream_format.h"

namespace qln {

enum class Decision : std::uint8_t { kFlat, kMapped, kSplit };

// Everything one header allows for one picture: the leaf choices of every
// depth and the decisions of the last pruning. Copies of a plan share its
// leaf choices, which are filled once, before the plan is copied; each copy
// has its own decisions and refitted records.
struct CodingPlan {
  StreamHeader header;
  std::vector<DomainGrid> grids;                      // entry i for depth min_depth + i
  std::vector<std::shared_ptr<DepthChoices>> depths;  // likewise
  std::vector<std::vector<Decision>> decisions;  // per depth, per range as in DepthChoices
  // Flat records of the covering's squares deeper than max_depth, in stream order.
  std::vector<LeafRecord> deep_flats;
  // When not empty, the records of the current decisions' mapped leaves in
  // stream order (for_each_mapped_leaf), in place of the depths' own: what
  // the refinement refits. Pruning empties it.
  std::vector<LeafRecord> refitted;

  DepthChoices& depth(int d) { return *depths[static_cast<std::size_t>(d - header.min_depth)]; }
  const DepthChoices& depth(int d) const {
    return *depths[static_cast<std::size_t>(d - header.min_depth)];
  }
  Decision& decision(int d, int row, int column);
  Decision decision(int d, int row, int column) const;
};

// Distortion (sum of squared errors, as fitted) and exact bit count of the
// stream, header and final padding excluded.
struct PlanCost {
  double distortion = 0.0;
  std::int64_t bits = 0;
};

// Bytes of a stream of that many body bits.
std::int64_t stream_bytes(std::int64_t body_bits);

// Sets up the grids, the decision tables and the deep flat records; the
// leaf choices (each depth's geometry set, its ranges empty) are left to the
// caller. May throw std::bad_alloc.
void prepare_plan(const GrayPlane& picture, const StreamHeader& header, CodingPlan& plan);

// Chooses every split and record that minimises distortion + lambda * bits.
PlanCost prune_plan(CodingPlan& plan, double lambda);

// The fixed-threshold rule instead: a range is split while the root mean
// square error of its best record exceeds the tolerance.
PlanCost prune_by_tolerance(CodingPlan& plan, double tolerance);

// Cost of the current decisions.
PlanCost plan_cost(const CodingPlan& plan);

// Writes the header and every split flag and record of the current decisions.
// May throw std::bad_alloc.
void write_plan(const CodingPlan& plan, std::vector<std::uint8_t>& bytes);

// The mapped records of the current decisions in stream order: the refitted
// ones when there are, else the depths' own.
std::vector<LeafRecord> mapped_records(const CodingPlan& plan);

// Calls visit(depth, row, column) for every leaf with a mapped record.
template <class Visit>
void for_each_mapped_leaf(const CodingPlan& plan, Visit&& visit);

}  // namespace qln

#include "encoder/quality/rate_distortion.inl"
