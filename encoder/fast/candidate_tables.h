// The fast search's candidate tables, built once per encoding: for every
// depth, the candidates of each class list as one run of items in list order,
// with their integer sums, and their samples turned by their own orientation
// and copied out in search order while a memory budget allows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoder/block_classifier.h"
#include "encoder/domain_pool.h"
#include "encoder/input_planes.h"
#include "kernels/worker_team.h"

namespace qln::fast {

constexpr int kListCount = kClassCount * kSubclassCount;

// Where the samples of a domain start: D(p, q) is origin[q * length + p].
struct GroupPlanes {
  const InputPlanes& planes;
  int length;

  const std::int16_t* origin(int top, int left) const {
    return planes.group_planes[static_cast<std::size_t>(2 * (top % 2) + left % 2)].line(left / 2) +
           top / 2;
  }
};

struct ListRun {
  std::size_t first = 0;
  std::size_t count = 0;
};

// The candidates of one depth, every class list one run of items in list
// order. An entry that heads an empty list appears once more for it.
struct DepthItems {
  int side = 0;
  std::int64_t n = 0;
  std::array<ListRun, kListCount> runs;
  std::vector<std::int32_t> entry;       // index into DepthDomains::entries
  std::vector<std::uint8_t> orientation;
  std::vector<std::int64_t> group_sum;   // sum of G (4 x entry.sum)
  std::vector<std::int64_t> spread;      // n sum(G^2) - group_sum^2; 0 beyond kBoundedPixels
  std::vector<double> spread_double;     // the same as doubles, for ranges of up to 64 pixels
  // With canonical samples: item i's domain turned by its orientation,
  // n values from canonical[i * n], position (Y, X) at Y * side + X.
  std::vector<std::int16_t> canonical;
  // Without: where its samples start in the group planes.
  std::vector<const std::int16_t*> origin;
  bool has_canonical() const { return !canonical.empty(); }
};
// Canonical samples for the deepest depths first (most candidates, least
// memory each) while they fit the budget, turned on the team's threads; the
// others read the group planes. May throw std::bad_alloc.
std::vector<DepthItems> make_all_items(const DomainPool& pool, const GroupPlanes& groups,
                                       std::size_t canonical_bytes, WorkerTeam& team);

}  // namespace qln::fast
