// Domain pool: grid derivation, classification of every domain position and
// the class lists the search walks.
#include "encoder/domain_pool.h"

#include <algorithm>
#include <new>

#include "encoder/encoder_messages.h"
#include "stream/host_output.h"
#include "stream/warnings.h"

namespace qln {
namespace {

void classify_depth(const InputPlanes& planes, DepthDomains& depth) {
  const DomainGrid& grid = depth.grid;
  for (int p = 0; p < grid.row_count; ++p) {
    for (int q = 0; q < grid.column_count; ++q) {
      DomainEntry& entry = depth.entries[static_cast<std::size_t>(q) * grid.row_count + p];
      const BlockClass block =
          classify_block(planes, p * grid.row_step, q * grid.column_step, grid.domain_size,
                         grid.domain_size, SampleLevel::kHalfImages, &entry.sum, &entry.sum_squares);
      entry.row_index = p;
      entry.column_index = q;
      entry.orientation = block.orientation;
      depth.lists[static_cast<std::size_t>(block.class_id * kSubclassCount + block.subclass_id)]
          .push_back(q * grid.row_count + p);
    }
  }
  for (std::vector<int>& list : depth.lists) {
    // Entries were appended in enumeration order; the head of the list is
    // the one enumerated last.
    std::reverse(list.begin(), list.end());
    if (list.empty()) list.push_back(0);  // record [0][0]
  }
}

}  // namespace

StreamHeader encoder_stream_header(const EncoderSettings& settings, int height, int width) {
  StreamHeader header;
  header.min_depth = settings.min_depth;
  header.max_depth = settings.max_depth;
  header.domain_step = settings.domain_step;
  header.step_type = settings.step_type;
  header.domain_type = settings.domain_type;
  header.height = height;
  header.width = width;
  return header;
}

bool build_domain_pool(InputPlanes& planes, const StreamHeader& header, DomainPool& pool) {
  print_progress(kComputingDomainSums);
  fill_group_planes(planes);

  pool.top_exponent = top_exponent(header.height, header.width);
  if (pool.top_exponent < header.max_depth) {
    show_warning(status_of(StatusCode::kMaxDepthPastPicture));
  }
  if (pool.top_exponent - 2 < header.max_depth) print_progress(kAbsurdRangesLine);

  Status failure = status_of(StatusCode::kNoMemory);
  failure.memory = MemoryUse::kDomainSums;
  try {
    const std::vector<DomainGrid> grids = derive_domain_grid(header);
    pool.depths.assign(grids.size(), DepthDomains{});
    failure.memory = MemoryUse::kMatrices;
    for (std::size_t i = 0; i < grids.size(); ++i) {
      DepthDomains& depth = pool.depths[i];
      depth.grid = grids[i];
      depth.entries.resize(static_cast<std::size_t>(depth.grid.column_count) *
                           static_cast<std::size_t>(depth.grid.row_count));
    }
    failure.memory = MemoryUse::kDomainSums;
    for (DepthDomains& depth : pool.depths) classify_depth(planes, depth);
  } catch (const std::bad_alloc&) {
    pool = DomainPool{};
    show_warning(failure);
    return false;
  }

  print_progress(kDoneText);
  return true;
}

}  // namespace qln
