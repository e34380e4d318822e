// for_each_mapped_leaf: the leaves of a plan's current decisions, in stream order.
#pragma once

namespace qln {
namespace detail {

template <class Visit>
void visit_square(const CodingPlan& plan, int row, int column, int side, int depth, Visit& visit) {
  const StreamHeader& header = plan.header;
  if (depth > header.max_depth) return;
  const bool forced_split = depth < header.min_depth;
  if (forced_split || plan.decision(depth, row, column) == Decision::kSplit) {
    const int half = side / 2;
    visit_square(plan, row, column, half, depth + 1, visit);
    visit_square(plan, row + half, column, half, depth + 1, visit);
    visit_square(plan, row, column + half, half, depth + 1, visit);
    visit_square(plan, row + half, column + half, half, depth + 1, visit);
    return;
  }
  if (plan.decision(depth, row, column) == Decision::kMapped) visit(depth, row, column);
}

}  // namespace detail

template <class Visit>
void for_each_mapped_leaf(const CodingPlan& plan, Visit&& visit) {
  const int top = top_exponent(plan.header.height, plan.header.width);
  cover_rectangle(0, 0, plan.header.height, plan.header.width, top,
                  [&](const CoverSquare& square) {
                    detail::visit_square(plan, square.row, square.column, square.side,
                                         square.depth, visit);
                  });
}

}  // namespace qln
