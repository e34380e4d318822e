// Rate-distortion quadtree of the quality mode: bottom-up pruning by the
// Lagrangian cost or by a fixed tolerance, cost of the decisions, and the
// stream they make.
#include "encoder/quality/rate_distortion.h"

#include <cmath>

#include "stream/bit_writer.h"

namespace qln {
namespace {

// Grids start at min_depth, so depth must lie between min_depth and max_depth. With min_depth 3,
// depth 5 reads entry 2. Deep squares of the covering never come here, as they have no grid.
int index_bits(const CodingPlan& plan, int depth) {
  return plan.grids[static_cast<std::size_t>(depth - plan.header.min_depth)].index_bits;
}

// Has to agree with what write_record puts: 5 + 7 bits for a flat record, and 3 more plus the
// domain index for a mapped one. Otherwise the pruning would weigh sizes the stream does not have.
std::int64_t leaf_bits(const CodingPlan& plan, int depth, Decision decision) {
  return decision == Decision::kMapped ? kMappedRecordFixedBits + index_bits(plan, depth)
                                       : kFlatRecordBits;
}

// The rule that decides one square from its own leaf choices and the cost of
// its quarters.
class Pruner {
 public:
  virtual ~Pruner() = default;
  // Picks the leaf record of a range: flat or mapped.
  virtual Decision leaf(const CodingPlan& plan, int depth, const RangeChoice& choice) const = 0;
  // True when the quarters, costing `split`, replace the leaf.
  virtual bool split(const CodingPlan& plan, int depth, const RangeChoice& choice,
                     const PlanCost& leaf, const PlanCost& split) const = 0;
};

// Weighs error against bits at one exchange rate, so a choice that costs more bits wins only when
// it saves more than lambda squared error per extra bit.
class LagrangianPruner : public Pruner {
 public:
  explicit LagrangianPruner(double lambda) : lambda_(lambda) {}
  // The split flag is left out because both records would pay it alike. With lambda 1000 and a
  // 10-bit index, a mapped record takes 13 bits more than a flat one, so it must lower the error
  // by more than 13000. A tie stays flat.
  Decision leaf(const CodingPlan& plan, int depth, const RangeChoice& choice) const override {
    if (!choice.has_mapped) return Decision::kFlat;
    const double flat = choice.flat_error + lambda_ * kFlatRecordBits;
    const double mapped =
        choice.mapped.error + lambda_ * static_cast<double>(leaf_bits(plan, depth, Decision::kMapped));
    return mapped < flat ? Decision::kMapped : Decision::kFlat;
  }
  // Both costs already include the split flag of this range, so they compare directly. On a tie
  // the leaf stays.
  bool split(const CodingPlan&, int, const RangeChoice&, const PlanCost& leaf,
             const PlanCost& split) const override {
    return split.distortion + lambda_ * static_cast<double>(split.bits) <
           leaf.distortion + lambda_ * static_cast<double>(leaf.bits);
  }

 private:
  double lambda_;
};

// Looks at error alone: bits play no part in either choice, and the cost of the quarters is
// ignored even though prune_square has already worked it out.
class TolerancePruner : public Pruner {
 public:
  explicit TolerancePruner(double tolerance) : tolerance_(tolerance) {}
  Decision leaf(const CodingPlan&, int, const RangeChoice& choice) const override {
    return choice.has_mapped && choice.mapped.error < choice.flat_error ? Decision::kMapped
                                                                        : Decision::kFlat;
  }
  bool split(const CodingPlan& plan, int depth, const RangeChoice&, const PlanCost& leaf,
             const PlanCost&) const override {
    const int side = plan.depth(depth).side;
    // Distortion is a sum over the range, so it is divided by the pixel count first. A range of
    // side 8 with distortion 6400 gives sqrt(6400 / 64) = 10, which splits at tolerance 9 but not
    // at 10.
    return std::sqrt(leaf.distortion / (static_cast<double>(side) * side)) > tolerance_;
  }

 private:
  double tolerance_;
};

void add(PlanCost& total, const PlanCost& part) {
  total.distortion += part.distortion;
  total.bits += part.bits;
}

// Decides a square after its quarters: the recursion returns the cheapest cost found below, which
// is then held against the single leaf here. Decisions left beneath a range that ends up a leaf
// are stale but harmless, since the later walks stop at that leaf.
PlanCost prune_square(CodingPlan& plan, const Pruner& rule, int row, int column, int side,
                      int depth) {
  const StreamHeader& header = plan.header;
  const int half = side / 2;
  const auto quarters = [&] {
    PlanCost cost;
    add(cost, prune_square(plan, rule, row, column, half, depth + 1));
    add(cost, prune_square(plan, rule, row + half, column, half, depth + 1));
    add(cost, prune_square(plan, rule, row, column + half, half, depth + 1));
    add(cost, prune_square(plan, rule, row + half, column + half, half, depth + 1));
    return cost;
  };
  // Above min_depth the split is implied: there is no leaf choice to look up, no decision to store
  // and no flag to pay for.
  if (depth < header.min_depth) return quarters();

  // Only depths from min_depth up to max_depth - 1 carry a flag. At max_depth a leaf is the only
  // possibility, so nothing is written.
  const std::int64_t flag = depth < header.max_depth ? 1 : 0;
  const RangeChoice& choice = plan.depth(depth).at(row, column);
  // This reference outlives the recursion below, which holds only because pruning writes entries
  // of the decision tables and never resizes them.
  Decision& decision = plan.decision(depth, row, column);
  decision = rule.leaf(plan, depth, choice);
  PlanCost leaf;
  leaf.distortion = decision == Decision::kMapped ? choice.mapped.error : choice.flat_error;
  leaf.bits = flag + leaf_bits(plan, depth, decision);
  if (depth >= header.max_depth || side < 2) return leaf;

  // The flag is added once for this range, on top of whatever flags the quarters counted for
  // themselves.
  PlanCost split = quarters();
  split.bits += flag;
  if (!rule.split(plan, depth, choice, leaf, split)) return leaf;
  decision = Decision::kSplit;
  return split;
}

// The cost of the squares that cover the picture, in stream order: those
// deeper than max_depth as their flat records, every other by square_cost.
template <class SquareCost>
PlanCost cover_cost(const CodingPlan& plan, SquareCost&& square_cost) {
  PlanCost total;
  // Counts the deep squares passed. It matches deep_flats because prepare_plan filled that list
  // from the same covering in the same order.
  std::size_t deep = 0;
  cover_rectangle(0, 0, plan.header.height, plan.header.width,
                  top_exponent(plan.header.height, plan.header.width),
                  [&](const CoverSquare& square) {
                    if (square.depth > plan.header.max_depth) {
                      total.distortion += plan.deep_flats[deep++].error;
                      total.bits += kFlatRecordBits;
                      return;
                    }
                    add(total, square_cost(square));
                  });
  return total;
}

PlanCost prune_with(CodingPlan& plan, const Pruner& rule) {
  // Refitted records belong to the leaves of the previous decisions by position, so new decisions
  // would pair them with the wrong ranges.
  plan.refitted.clear();
  return cover_cost(plan, [&](const CoverSquare& square) {
    return prune_square(plan, rule, square.row, square.column, square.side, square.depth);
  });
}

// The mapped record of the next mapped leaf in stream order; `mapped` counts
// the mapped leaves passed.
const LeafRecord& mapped_record(const CodingPlan& plan, const RangeChoice& choice,
                                std::size_t& mapped) {
  // The counter advances even when there are no refitted records. Callers must come here exactly
  // once per mapped leaf, in stream order, or every later leaf takes its neighbour's record.
  const std::size_t i = mapped++;
  return plan.refitted.empty() ? choice.mapped : plan.refitted[i];
}

// Follows stored decisions without changing them, in the same quarter order as write_square: top
// left, bottom left, top right, bottom right. That order is what keeps `mapped` in step with the
// refitted records.
PlanCost cost_of_square(const CodingPlan& plan, int row, int column, int side, int depth,
                        std::size_t& mapped) {
  const StreamHeader& header = plan.header;
  const int half = side / 2;
  const std::int64_t flag = depth >= header.min_depth && depth < header.max_depth ? 1 : 0;
  // The depth is tested first because the decision tables have no entry above min_depth.
  const Decision decision =
      depth < header.min_depth ? Decision::kSplit : plan.decision(depth, row, column);
  PlanCost cost;
  if (decision == Decision::kSplit) {
    add(cost, cost_of_square(plan, row, column, half, depth + 1, mapped));
    add(cost, cost_of_square(plan, row + half, column, half, depth + 1, mapped));
    add(cost, cost_of_square(plan, row, column + half, half, depth + 1, mapped));
    add(cost, cost_of_square(plan, row + half, column + half, half, depth + 1, mapped));
    cost.bits += flag;
    return cost;
  }
  const RangeChoice& choice = plan.depth(depth).at(row, column);
  cost.distortion =
      decision == Decision::kMapped ? mapped_record(plan, choice, mapped).error : choice.flat_error;
  cost.bits = flag + leaf_bits(plan, depth, decision);
  return cost;
}

// A flat record ends after the offset code, so `bits` matters only for a mapped one. The flag
// before it tells nothing of the record's kind, only whether the range is split.
void write_record(BitWriter& writer, const LeafRecord& record, Decision decision, int bits) {
  writer.put_bits(5, static_cast<std::uint32_t>(record.scale_code));
  writer.put_bits(7, static_cast<std::uint32_t>(record.offset_code));
  if (decision == Decision::kMapped) {
    writer.put_bits(3, static_cast<std::uint32_t>(record.orientation));
    writer.put_bits(bits, static_cast<std::uint32_t>(record.domain_index));
  }
}

// Writes depth first: the flag of a range, then either its four quarters or its record. Changing
// the order of the quarters changes the stream and has to be matched in every walk that counts
// mapped leaves.
void write_square(const CodingPlan& plan, BitWriter& writer, int row, int column, int side,
                  int depth, std::size_t& mapped) {
  const StreamHeader& header = plan.header;
  const int half = side / 2;
  const Decision decision =
      depth < header.min_depth ? Decision::kSplit : plan.decision(depth, row, column);
  if (depth >= header.min_depth && depth < header.max_depth) {
    writer.put_bits(1, decision == Decision::kSplit ? 1 : 0);
  }
  if (decision == Decision::kSplit) {
    write_square(plan, writer, row, column, half, depth + 1, mapped);
    write_square(plan, writer, row + half, column, half, depth + 1, mapped);
    write_square(plan, writer, row, column + half, half, depth + 1, mapped);
    write_square(plan, writer, row + half, column + half, half, depth + 1, mapped);
    return;
  }
  const RangeChoice& choice = plan.depth(depth).at(row, column);
  // mapped_record is called only for a mapped leaf, so flat leaves do not move the counter.
  write_record(writer,
               decision == Decision::kMapped ? mapped_record(plan, choice, mapped) : choice.flat(),
               decision, index_bits(plan, depth));
}

}  // namespace

// Finds the range by whole-number division, row by row. With side 8 and 10 columns, row 16 and
// column 24 give 2 * 10 + 3 = entry 23. The depth must be one that has a table, min_depth or
// deeper.
Decision& CodingPlan::decision(int d, int row, int column) {
  const DepthChoices& choices = depth(d);
  return decisions[static_cast<std::size_t>(d - header.min_depth)]
                  [static_cast<std::size_t>(row / choices.side) * choices.columns +
                   column / choices.side];
}

Decision CodingPlan::decision(int d, int row, int column) const {
  const DepthChoices& choices = depth(d);
  return decisions[static_cast<std::size_t>(d - header.min_depth)]
                  [static_cast<std::size_t>(row / choices.side) * choices.columns +
                   column / choices.side];
}

// Adding 7 rounds up to whole bytes: 81 bits in all give 88 / 8 = 11 bytes.
std::int64_t stream_bytes(std::int64_t body_bits) { return (kHeaderBits + body_bits + 7) / 8; }

void prepare_plan(const GrayPlane& picture, const StreamHeader& header, CodingPlan& plan) {
  plan.header = header;
  plan.grids = derive_domain_grid(header);
  const std::size_t levels = plan.grids.size();
  plan.depths.assign(levels, nullptr);
  plan.decisions.assign(levels, {});
  plan.refitted.clear();
  for (std::size_t i = 0; i < levels; ++i) {
    // Fresh choices are allocated instead of clearing the old ones, so a plan copied earlier keeps
    // the choices it shares.
    plan.depths[i] = std::make_shared<DepthChoices>();
    DepthChoices& choices = *plan.depths[i];
    choices.side = plan.grids[i].range_size;
    // Only whole ranges are counted: a height of 100 with side 16 gives 6 rows, and the remaining
    // 4 pixels are left to smaller squares of the covering.
    choices.rows = header.height / choices.side;
    choices.columns = header.width / choices.side;
    plan.decisions[i].assign(static_cast<std::size_t>(choices.rows) * choices.columns,
                             Decision::kFlat);
  }
  plan.deep_flats.clear();
  OrientedRange range;
  cover_rectangle(0, 0, header.height, header.width, top_exponent(header.height, header.width),
                  [&](const CoverSquare& square) {
                    // These squares lie below max_depth and have no choice to make, so their
                    // records are fitted once here and merely added up by each pruning.
                    if (square.depth <= header.max_depth) return;
                    range.load(picture, square.row, square.column, square.side);
                    plan.deep_flats.push_back(best_flat_record(range));
                  });
}

// Reads the leaf choices and overwrites only decisions, so it can be repeated with another lambda
// without searching again.
PlanCost prune_plan(CodingPlan& plan, double lambda) {
  return prune_with(plan, LagrangianPruner(lambda));
}

PlanCost prune_by_tolerance(CodingPlan& plan, double tolerance) {
  return prune_with(plan, TolerancePruner(tolerance));
}

// One counter runs through the whole covering, since the refitted records form a single list.
// Unlike the cost returned by pruning, this one takes in the errors of refitted records.
PlanCost plan_cost(const CodingPlan& plan) {
  std::size_t mapped = 0;
  return cover_cost(plan, [&](const CoverSquare& square) {
    return cost_of_square(plan, square.row, square.column, square.side, square.depth, mapped);
  });
}

// Returns a copy in the order `refitted` uses, so entry i belongs to the i-th mapped leaf either
// way.
std::vector<LeafRecord> mapped_records(const CodingPlan& plan) {
  if (!plan.refitted.empty()) return plan.refitted;
  std::vector<LeafRecord> records;
  for_each_mapped_leaf(plan, [&](int depth, int row, int column) {
    records.push_back(plan.depth(depth).at(row, column).mapped);
  });
  return records;
}

void write_plan(const CodingPlan& plan, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  BitWriter writer(&bytes);
  write_stream_header(writer, plan.header);
  std::size_t deep = 0;
  std::size_t mapped = 0;
  cover_rectangle(0, 0, plan.header.height, plan.header.width,
                  top_exponent(plan.header.height, plan.header.width),
                  [&](const CoverSquare& square) {
                    if (square.depth > plan.header.max_depth) {
                      // A deep square gets no split flag, and its index width of 0 is unused
                      // because the record is flat.
                      write_record(writer, plan.deep_flats[deep++], Decision::kFlat, 0);
                      return;
                    }
                    write_square(plan, writer, square.row, square.column, square.side, square.depth,
                                 mapped);
                  });
  // Writes out the bits still held back when the body does not end on a byte boundary.
  writer.flush_bits();
}

}  // namespace qln
