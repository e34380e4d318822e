// The fast search of one square: the quadtree walk, the range search over
// the candidate tables with the bound, the fits it cannot rule out, and the
// split flags and block records, written into a field list.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "encoder/domain_pool.h"
#include "encoder/encoder_settings.h"
#include "encoder/fast/block_sums.h"
#include "encoder/fast/candidate_tables.h"
#include "encoder/fast/fit_tables.h"
#include "encoder/fast/range_copies.h"
#include "encoder/input_planes.h"

namespace qln::fast {

// Fields of one part of the stream, replayed into the file's writer in order.
using FieldList = std::vector<std::pair<std::uint8_t, std::uint32_t>>;

// What every worker's search reads: the encoding's settings, planes, pool and
// candidate tables.
struct Shared {
  const EncoderSettings& settings;
  const InputPlanes& planes;
  const DomainPool& pool;
  const GroupPlanes& groups;
  const std::vector<DepthItems>& depths;
  const FitTables& fits;
  int zero_scale_code;
};

// The best candidate of a range so far.
struct Best {
  double error = 1.0e10;
  int scale_code = 0;
  int offset_code = 0;
  int orientation = 0;
  int entry = 0;
};

// One worker's search state: the current range's copies and the current
// square's block sums, made once and reused from square to square.
class SquareSearch {
 public:
  SquareSearch(const Shared& shared, int max_canonical_side, int max_strided_side,
               int max_task_side)
      : shared_(shared), range_(max_canonical_side, max_strided_side), table_(max_task_side) {}

  // Searches the square at (row, column) and every range inside it,
  // appending their split flags and block records to `out`.
  void run(int row, int column, int side, int depth, FieldList& out);

 private:
  const Shared& shared_;
  RangeSamples16 range_;
  BlockSumTable table_;
};

}  // namespace qln::fast
