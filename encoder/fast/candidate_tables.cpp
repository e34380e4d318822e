// The fast search's candidate tables: group sums and spreads of every
// candidate, and its canonical samples where the budget allows.
#include "encoder/fast/candidate_tables.h"

#include <cmath>

#include "encoder/fast/exact_limits.h"
#include "encoder/fast/turn_block.h"

namespace qln::fast {
namespace {

std::size_t item_count(const DepthDomains& depth) {
  std::size_t count = 0;
  for (const std::vector<int>& list : depth.lists) count += list.size();
  return count;
}

DepthItems make_depth_items(const DepthDomains& depth, const GroupPlanes& groups,
                            bool canonical) {
  const DomainGrid& grid = depth.grid;
  DepthItems items;
  items.side = grid.range_size;
  items.n = static_cast<std::int64_t>(grid.range_size) * grid.range_size;
  const std::size_t count = item_count(depth);
  items.entry.reserve(count);
  items.orientation.reserve(count);
  items.group_sum.reserve(count);
  items.spread.reserve(count);
  const std::size_t n = static_cast<std::size_t>(items.n);
  // The domain in rows, for the orientations that read it so.
  std::vector<std::int16_t> rows;
  if (canonical) {
    items.canonical.resize(count * n);
    rows.resize(n);
  } else {
    items.origin.reserve(count);
  }
  for (int list = 0; list < kListCount; ++list) {
    items.runs[static_cast<std::size_t>(list)] = {items.entry.size(),
                                                  depth.lists[static_cast<std::size_t>(list)].size()};
    for (const int index : depth.lists[static_cast<std::size_t>(list)]) {
      const DomainEntry& e = depth.entries[static_cast<std::size_t>(index)];
      const std::int16_t* origin =
          groups.origin(e.row_index * grid.row_step, e.column_index * grid.column_step);
      // The entry's sums are exact multiples of 1/4 and 1/16.
      const std::int64_t group_sum = std::llround(e.sum * 4.0);
      std::int64_t spread = 0;
      if (items.n <= kBoundedPixels) {
        spread = items.n * std::llround(e.sum_squares * 16.0) - group_sum * group_sum;
      }
      if (canonical) {
        turn_block(e.orientation, items.side, origin, groups.length, rows.data(),
                   items.canonical.data() + items.entry.size() * n);
      } else {
        items.origin.push_back(origin);
      }
      items.entry.push_back(index);
      items.orientation.push_back(static_cast<std::uint8_t>(e.orientation));
      items.group_sum.push_back(group_sum);
      items.spread.push_back(spread);
      if (items.n <= kCenteredPixels) items.spread_double.push_back(static_cast<double>(spread));
    }
  }
  return items;
}

}  // namespace

std::vector<DepthItems> make_all_items(const DomainPool& pool, const GroupPlanes& groups,
                                       std::size_t canonical_bytes) {
  std::vector<bool> canonical(pool.depths.size(), false);
  std::size_t used = 0;
  for (std::size_t i = pool.depths.size(); i-- > 0;) {
    const DepthDomains& depth = pool.depths[i];
    const std::size_t n =
        static_cast<std::size_t>(depth.grid.range_size) * static_cast<std::size_t>(depth.grid.range_size);
    const std::size_t bytes = item_count(depth) * n * sizeof(std::int16_t);
    if (n > 0 && bytes <= canonical_bytes - used) {
      canonical[i] = true;
      used += bytes;
    }
  }
  std::vector<DepthItems> all;
  all.reserve(pool.depths.size());
  for (std::size_t i = 0; i < pool.depths.size(); ++i) {
    all.push_back(make_depth_items(pool.depths[i], groups, canonical[i]));
  }
  return all;
}

}  // namespace qln::fast
