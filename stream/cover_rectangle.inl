// cover_rectangle: iterative form of the covering, so that tall thin pictures
// cannot exhaust the stack; pending right-hand strips wait on an explicit stack.
#pragma once

#include <algorithm>
#include <vector>

namespace qln {

template <class Action>
void cover_rectangle(int row, int column, int rows, int columns, int top_exp, Action&& action) {
  struct Strip {
    int row, column, rows, columns;
  };
  std::vector<Strip> pending;
  Strip current{row, column, rows, columns};
  for (;;) {
    const int k = std::min(floor_log2(current.rows), floor_log2(current.columns));
    const int side = 1 << k;
    action(CoverSquare{current.row, current.column, side, top_exp - k});
    const bool has_right = side != current.columns;
    const Strip right{current.row, current.column + side, side, current.columns - side};
    if (side < current.rows) {
      // The strip below comes first, whole; the right strip waits.
      if (has_right) pending.push_back(right);
      current = Strip{current.row + side, current.column, current.rows - side, current.columns};
    } else if (has_right) {
      current = right;
    } else if (!pending.empty()) {
      current = pending.back();
      pending.pop_back();
    } else {
      return;
    }
  }
}

}  // namespace qln
