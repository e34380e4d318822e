// The fast search's candidate tables: group sums and spreads of every
// candidate, and its canonical samples where the budget allows.
#include "encoder/fast/candidate_tables.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "encoder/fast/exact_limits.h"
#include "encoder/fast/turn_block.h"

namespace qln::fast {
namespace {

// Counts list positions, not distinct entries: an entry that stands in two lists counts twice,
// just as make_depth_items appends it twice. The reserves, the canonical size and the memory
// budget all rely on that match.
std::size_t item_count(const DepthDomains& depth) {
  std::size_t count = 0;
  for (const std::vector<int>& list : depth.lists) count += list.size();
  return count;
}

// Fills parallel arrays in which index i means the same item throughout. Canonical samples are
// only given their room here; fill_canonical writes them later.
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
  if (canonical) {
    items.canonical.resize(count * n);
  } else {
    items.origin.reserve(count);
  }
  for (int list = 0; list < kListCount; ++list) {
    // The run's start is read before its items are appended, so an empty list gets a count of 0 at
    // the current end.
    items.runs[static_cast<std::size_t>(list)] = {items.entry.size(),
                                                  depth.lists[static_cast<std::size_t>(list)].size()};
    for (const int index : depth.lists[static_cast<std::size_t>(list)]) {
      const DomainEntry& e = depth.entries[static_cast<std::size_t>(index)];
      // A pointer into the group planes, not a copy, so the planes must outlive the items of a
      // depth that keeps it.
      const std::int16_t* origin =
          groups.origin(e.row_index * grid.row_step, e.column_index * grid.column_step);
      // The entry's sums are exact multiples of 1/4 and 1/16.
      const std::int64_t group_sum = std::llround(e.sum * 4.0);
      std::int64_t spread = 0;
      // At the limit n^2 is 2^40 and G^2 is at most 1020^2, below 2^20, so the products stay below
      // 2^60. The 0 left for larger ranges is not mistaken for a flat domain, because Bound
      // switches itself off at the same limit.
      if (items.n <= kBoundedPixels) {
        spread = items.n * std::llround(e.sum_squares * 16.0) - group_sum * group_sum;
      }
      if (!canonical) items.origin.push_back(origin);
      items.entry.push_back(index);
      items.orientation.push_back(static_cast<std::uint8_t>(e.orientation));
      items.group_sum.push_back(group_sum);
      items.spread.push_back(spread);
      // Stays empty for larger ranges, so it may be indexed only up to kCenteredPixels.
      if (items.n <= kCenteredPixels) items.spread_double.push_back(static_cast<double>(spread));
    }
  }
  return items;
}

// Items a thread turns at a time.
constexpr std::size_t kFillRun = 64;

// Every canonical depth's samples: each item's domain turned by its own
// orientation, the items shared out in runs among the team's threads.
void fill_canonical(std::vector<DepthItems>& all, const DomainPool& pool, const GroupPlanes& groups,
                    WorkerTeam& team) {
  struct Run {
    std::size_t depth, first, end;
  };
  std::vector<Run> runs;
  for (std::size_t d = 0; d < all.size(); ++d) {
    const std::size_t count = all[d].entry.size();
    if (!all[d].has_canonical()) continue;
    // 150 items become the runs 0-64, 64-128 and 128-150; a run never spans two depths.
    for (std::size_t first = 0; first < count; first += kFillRun) {
      runs.push_back({d, first, std::min(count, first + kFillRun)});
    }
  }
  // Each fetch_add hands out a different run, and runs write separate slices of vectors already at
  // full size, so the samples need no lock.
  std::atomic<std::size_t> next{0};
  team.run([&](int) {
    std::vector<std::int16_t> rows;  // a domain in rows, for the orientations that read it so
    for (std::size_t r = next.fetch_add(1); r < runs.size(); r = next.fetch_add(1)) {
      const Run& run = runs[r];
      DepthItems& items = all[run.depth];
      const DepthDomains& depth = pool.depths[run.depth];
      const std::size_t n = static_cast<std::size_t>(items.n);
      // Depths differ in n and a thread may go from one to another, so its scratch is sized again
      // for every run.
      rows.resize(n);
      for (std::size_t i = run.first; i < run.end; ++i) {
        const DomainEntry& e = depth.entries[static_cast<std::size_t>(items.entry[i])];
        const std::int16_t* origin = groups.origin(e.row_index * depth.grid.row_step,
                                                   e.column_index * depth.grid.column_step);
        turn_block(items.orientation[i], items.side, origin, groups.length, rows.data(),
                   items.canonical.data() + i * n);
      }
    }
  });
}

}  // namespace

// Chooses the canonical depths within the budget, builds every depth's items in pool order, then
// fills the samples.
std::vector<DepthItems> make_all_items(const DomainPool& pool, const GroupPlanes& groups,
                                       std::size_t canonical_bytes, WorkerTeam& team) {
  std::vector<bool> canonical(pool.depths.size(), false);
  std::size_t used = 0;
  for (std::size_t i = pool.depths.size(); i-- > 0;) {
    const DepthDomains& depth = pool.depths[i];
    const std::size_t n =
        static_cast<std::size_t>(depth.grid.range_size) * static_cast<std::size_t>(depth.grid.range_size);
    const std::size_t bytes = item_count(depth) * n * sizeof(std::int16_t);
    // used never exceeds canonical_bytes, so the unsigned subtraction cannot wrap. A depth that
    // does not fit is passed over and the remaining ones are still tried: with 100 bytes left, 120
    // is refused and a later 80 accepted.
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
  fill_canonical(all, pool, groups, team);
  return all;
}

}  // namespace qln::fast
