// Transform reading: the block records of a .qln stream turned into TransformRecords.
#pragma once

#include <string>
#include <vector>

#include "stream/status.h"
#include "stream/stream_format.h"

namespace qln {

class BitReader;

// Fixed values of the decoder; not read from the file.
struct DecoderSettings {
  int scale_bits = 5;
  int offset_bits = 7;
  double scale_limit = 1.0;
  int iterations = 10;
  int postprocess = 1;  // 1: smooth the range borders after the iterations
};

constexpr DecoderSettings kDecoderSettings{};

// One range of the picture and the map that fills it from its domain.
struct TransformRecord {
  int row = 0;
  int column = 0;
  int row_end = 0;     // row + side, exclusive
  int column_end = 0;  // column + side, exclusive
  int domain_row = 0;  // top-left pixel of the domain, full resolution
  int domain_column = 0;
  int orientation = 0;  // 0..7
  int depth = 0;
  double scale = 0.0;
  double offset = 0.0;
};

// Reads every quadtree of the covering of the picture the header describes,
// appending one record per leaf in stream order. The header must have passed
// check_stream_header and `grids` must come from derive_domain_grid for it.
// Returns kInvalidStream with the fault when the stream is damaged: a domain
// index outside its grid, a split of a one-pixel range, a square deeper than
// max_depth whose block is not flat, or the end of the input reached before
// the covering is complete. May throw std::bad_alloc as `records` grows.
Status read_transforms(BitReader& reader, const StreamHeader& header,
                       const std::vector<DomainGrid>& grids, std::vector<TransformRecord>& records);

// Puts the records on a grid `factor` times finer: every position and side
// times `factor`. The depths stay, so the smoothing weights stay too.
void magnify_records(std::vector<TransformRecord>& records, int factor);

}  // namespace qln
