// Quadtree search and covering: writes every split flag and block record of
// the picture, square after square, range after range.
#pragma once

#include <vector>

#include "encoder/domain_pool.h"
#include "encoder/encoder_settings.h"
#include "encoder/input_planes.h"
#include "encoder/range_comparison.h"
#include "stream/bit_writer.h"
#include "stream/stream_format.h"

namespace qln {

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

// Orientation under which a domain of orientation l is compared with, and
// written for, a range of orientation h.
int combine_orientation(int h, int l);

// What negating a block (v -> K - v) does to its orientation and subclass;
// the row is 1 for class 2 and 0 for classes 0 and 1.
extern const int kNegatedOrientation[2][8];
extern const int kNegatedSubclass[2][kSubclassCount];
inline int negated_orientation(int class_id, int orientation) {
  return kNegatedOrientation[class_id == 2 ? 1 : 0][orientation];
}
inline int negated_subclass(int class_id, int subclass_id) {
  return kNegatedSubclass[class_id == 2 ? 1 : 0][subclass_id];
}

// Covers the rectangle at (row, column) and encodes every square of it.
void encode_rectangle(Encoder& encoder, int row, int column, int height, int width);

// Encodes the quadtree of the square at (row, column) with the given side and depth.
void search_square(Encoder& encoder, int row, int column, int side, int depth);

}  // namespace qln
