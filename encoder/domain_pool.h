// Domain pool: every domain position of every depth with its sums and
// orientation, filed in per-depth lists by class and subclass.
#pragma once

#include <array>
#include <vector>

#include "encoder/block_classifier.h"
#include "encoder/encoder_settings.h"
#include "encoder/input_planes.h"
#include "kernels/worker_team.h"
#include "stream/stream_format.h"

namespace qln {

struct DomainEntry {
  int row_index = 0;     // the domain's top row is row_index * row_step
  int column_index = 0;  // its left column is column_index * column_step
  double sum = 0.0;          // of its samples at range resolution
  double sum_squares = 0.0;  // of the squares of the same samples
  int orientation = 0;
};

// The domains of one depth. Entry [q][p] (column position q, row position p)
// is entries[q * row_count + p]. Every list holds indexes into `entries` in
// search order: the order a singly linked list gets when each new entry is
// put at its head while the positions are enumerated row position by row
// position and, within one, column position by column position.
struct DepthDomains {
  DomainGrid grid;
  std::vector<DomainEntry> entries;
  std::array<std::vector<int>, kClassCount * kSubclassCount> lists;

  const DomainEntry& entry(int row_index, int column_index) const {
    return entries[static_cast<std::size_t>(column_index) * grid.row_count + row_index];
  }
  const std::vector<int>& list(int class_id, int subclass_id) const {
    return lists[static_cast<std::size_t>(class_id * kSubclassCount + subclass_id)];
  }
};

struct DomainPool {
  int top_exponent = 0;
  std::vector<DepthDomains> depths;  // index depth - min_depth
};

// The header the encoder writes for a picture with these settings.
StreamHeader encoder_stream_header(const EncoderSettings& settings, int height, int width);

// Fills the group planes, then builds the grids, entries and lists of depths
// min_depth..max_depth, writing the progress text on standard output; the
// domains are classified on `team`'s threads when there is one. The header
// must pass check_stream_header. Shows a warning and returns false when
// memory runs out; the pool is then left empty.
bool build_domain_pool(InputPlanes& planes, const StreamHeader& header, DomainPool& pool,
                       WorkerTeam* team = nullptr);

}  // namespace qln
