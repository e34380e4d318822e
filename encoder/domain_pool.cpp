// Domain pool: grid derivation, classification of every domain position and
// the class lists the search walks.
#include "encoder/domain_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <new>

#include "encoder/encoder_messages.h"
#include "stream/host_output.h"
#include "stream/warnings.h"

namespace qln {
namespace {

// Classifies the domains of grid column q: their entries, and the list each
// belongs to in list_of.
void classify_column(const InputPlanes& planes, DepthDomains& depth, int q,
                     std::vector<std::uint8_t>& list_of) {
  const DomainGrid& grid = depth.grid;
  for (int p = 0; p < grid.row_count; ++p) {
    // Column by column, as DepthDomains::entry expects: with row_count 5, q = 2 and p = 3 give 13.
    // Each call writes only its own column's slots, so threads on different columns need no lock.
    const std::size_t index = static_cast<std::size_t>(q) * grid.row_count + p;
    DomainEntry& entry = depth.entries[index];
    const BlockClass block =
        classify_block(planes, p * grid.row_step, q * grid.column_step, grid.domain_size,
                       grid.domain_size, SampleLevel::kHalfImages, &entry.sum, &entry.sum_squares);
    entry.row_index = p;
    entry.column_index = q;
    entry.orientation = block.orientation;
    // Same numbering as DepthDomains::list: class 2, subclass 5 gives 2 * 24 + 5 = 53. The largest
    // value, 71, fits the byte.
    list_of[index] = static_cast<std::uint8_t>(block.class_id * kSubclassCount + block.subclass_id);
  }
}

// The class lists of a classified depth, in search order.
void file_depth(DepthDomains& depth, const std::vector<std::uint8_t>& list_of) {
  const DomainGrid& grid = depth.grid;
  // Rows are the outer loop here although entries are stored by column; the search order depends
  // on this. On a 2 x 2 grid whose domains share one class the indexes arrive as 0, 2, 1, 3 and
  // end up reversed as 3, 1, 2, 0.
  for (int p = 0; p < grid.row_count; ++p) {
    for (int q = 0; q < grid.column_count; ++q) {
      const int index = q * grid.row_count + p;
      depth.lists[list_of[static_cast<std::size_t>(index)]].push_back(index);
    }
  }
  for (std::vector<int>& list : depth.lists) {
    // Entries were appended in enumeration order; the head of the list is
    // the one enumerated last.
    std::reverse(list.begin(), list.end());
    // Keeps every list non-empty, even though entry 0 may belong to another class and then appears
    // in several lists.
    if (list.empty()) list.push_back(0);  // record [0][0]
  }
}

// Every depth's domains classified, grid columns shared among the team's
// threads (the widest domains first), then filed into their lists.
void classify_depths(const InputPlanes& planes, DomainPool& pool, WorkerTeam* team) {
  std::vector<std::vector<std::uint8_t>> list_of(pool.depths.size());
  struct Column {
    std::size_t depth;
    int q;
  };
  std::vector<Column> columns;
  for (std::size_t d = 0; d < pool.depths.size(); ++d) {
    const DomainGrid& grid = pool.depths[d].grid;
    // Sized before any thread starts, so the workers write into fixed storage and never reallocate
    // it.
    list_of[d].resize(pool.depths[d].entries.size());
    for (int q = 0; q < grid.column_count; ++q) columns.push_back({d, q});
  }
  // Hands out column numbers: each fetch_add gives a different one, so no column is classified
  // twice, and a worker leaves once its number is past the end.
  std::atomic<std::size_t> next{0};
  const std::function<void(int)> classify = [&](int) {
    for (std::size_t i = next.fetch_add(1); i < columns.size(); i = next.fetch_add(1)) {
      classify_column(planes, pool.depths[columns[i].depth], columns[i].q,
                      list_of[columns[i].depth]);
    }
  };
  if (team != nullptr) {
    team->run(classify);
  } else {
    classify(0);
  }
  // Filing needs every slot of list_of, so it follows the whole classification. Done on one
  // thread, it gives the same lists however the columns were shared out.
  for (std::size_t d = 0; d < pool.depths.size(); ++d) file_depth(pool.depths[d], list_of[d]);
}

}  // namespace

StreamHeader encoder_stream_header(const EncoderSettings& settings, int height, int width) {
  StreamHeader header;
  // The settings' scale_bits, offset_bits and scale_limit are not copied: the decoder takes its
  // own from kDecoderSettings.
  header.min_depth = settings.min_depth;
  header.max_depth = settings.max_depth;
  header.domain_step = settings.domain_step;
  header.step_type = settings.step_type;
  header.domain_type = settings.domain_type;
  header.height = height;
  header.width = width;
  return header;
}

bool build_domain_pool(InputPlanes& planes, const StreamHeader& header, DomainPool& pool,
                       WorkerTeam* team) {
  print_progress(kComputingDomainSums);
  fill_group_planes(planes, team);

  pool.top_exponent = top_exponent(header.height, header.width);
  // Neither check stops the build. With top exponent 8, a max_depth of 7 prints only the line
  // below (6 < 7), while 9 also shows this warning.
  if (pool.top_exponent < header.max_depth) {
    show_warning(status_of(StatusCode::kMaxDepthPastPicture));
  }
  if (pool.top_exponent - 2 < header.max_depth) print_progress(kAbsurdRangesLine);

  // Prepared ahead of the allocations; its memory field is changed before each stage so that the
  // handler reports the one that ran out.
  Status failure = status_of(StatusCode::kNoMemory);
  failure.memory = MemoryUse::kDomainSums;
  try {
    const std::vector<DomainGrid> grids = derive_domain_grid(header);
    pool.depths.assign(grids.size(), DepthDomains{});
    failure.memory = MemoryUse::kMatrices;
    for (std::size_t i = 0; i < grids.size(); ++i) {
      DepthDomains& depth = pool.depths[i];
      // The grid goes in before the entries are sized or classified, since its row_count is the
      // stride of every index.
      depth.grid = grids[i];
      depth.entries.resize(static_cast<std::size_t>(depth.grid.column_count) *
                           static_cast<std::size_t>(depth.grid.row_count));
    }
    failure.memory = MemoryUse::kDomainSums;
    classify_depths(planes, pool, team);
  } catch (const std::bad_alloc&) {
    // Drops whatever depths were already built, so the caller never sees a half-filled pool.
    pool = DomainPool{};
    show_warning(failure);
    return false;
  }

  print_progress(kDoneText);
  return true;
}

}  // namespace qln
