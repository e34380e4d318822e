// The reference search: the plain walk that compares a range with every
// candidate in turn, in doubles, and keeps the first with the least error.
// It defines the split flags and block records the encoder writes; the fast
// search (encoder/fast/) must write the same, and tests and benchmarks compare
// it against this one.
#pragma once

#include <vector>

#include "encoder/domain_pool.h"
#include "encoder/encoder_settings.h"
#include "encoder/input_planes.h"
#include "encoder/range_comparison.h"
#include "encoder/search_job.h"
#include "stream/bit_writer.h"
#include "stream/stream_format.h"

namespace qln {

// The reference search as a SearchFunction: fills the planes' half images,
// then encodes the whole picture with a range buffer sized for its largest
// range. Tells job.progress nothing.
void reference_search(const SearchJob& job, BitWriter& writer);

// Working state of one encoding as the search sees it.
struct Encoder {
  const EncoderSettings& settings;
  const InputPlanes& planes;
  const DomainPool& pool;
  BitWriter& writer;
  RangeBuffer& range_buffer;
  int zero_scale_code;
  // When set, every square of the covering and every range searched is
  // appended here (diagnostics and tests).
  std::vector<CoverSquare>* covering_trace = nullptr;
  std::vector<CoverSquare>* range_trace = nullptr;
};

// The decimated samples of a domain of the pool, read from the half image
// of its position's parity.
DomainSamples domain_samples(const InputPlanes& planes, const DomainGrid& grid,
                             const DomainEntry& entry);

// Covers the rectangle at (row, column) and encodes every square of it. The
// half images must be filled; without traces it allocates nothing.
void encode_rectangle(Encoder& encoder, int row, int column, int height, int width);

// Encodes the quadtree of the square at (row, column) with the given side and depth.
void search_square(Encoder& encoder, int row, int column, int side, int depth);

}  // namespace qln
