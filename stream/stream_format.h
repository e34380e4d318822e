// The .qln compressed stream: header, domain grids, covering and coefficients.
//
// A .qln file is one unbroken run of bit fields, no byte alignment anywhere.
// A field of n bits goes out least significant bit first; the bits fill each
// byte from its most significant bit down; the last byte is padded with 0s.
// There is no signature, length or checksum.
//
//   StreamHeader, 39 bits:
//   +-----------+-----------+-------------+---------+-------------+--------+-------+
//   | min_depth | max_depth | domain_step |step_type| domain_type | height | width |
//   |  4 bits   |  4 bits   |   4 bits    |  1 bit  |   2 bits    |   12   |  12   |
//   +-----------+-----------+-------------+---------+-------------+--------+-------+
//
//   Then, for every square of cover_rectangle(0, 0, height, width), in order,
//   its quadtree, depth first:
//     depth <  min_depth              split, no bit
//     min_depth <= depth < max_depth  split_flag, 1 bit: 1 split, 0 leaf
//     depth >= max_depth              leaf, no bit
//   A split square is followed by its children: top-left, bottom-left,
//   top-right, bottom-right. A leaf is followed by its block record:
//
//   +------------+-------------+-------------+--------------------+
//   | scale_code | offset_code | orientation |    domain_index    |
//   |   5 bits   |   7 bits    |   3 bits    | index_bits(depth)  |
//   +------------+-------------+-------------+--------------------+
//   orientation and domain_index are present only when scale_code differs
//   from zero_scale_code (16); a 12-bit record is a flat block.
//
//   Squares deeper than max_depth (pictures whose sides are not multiples of
//   2^(top_exponent - max_depth)) are leaves whose record must be flat.
//
// Positions are (row, column), row 0 at the top. A domain index r names the
// domain at row (r % row_count) * row_step, column (r / row_count) * column_step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/status.h"

namespace qln {

class BitWriter;
class BitReader;

// Largest picture side the 12-bit size fields can hold.
constexpr int kMaxPictureSide = 4095;

// Width of every header field, in stream order.
constexpr int kHeaderBits = 39;

struct StreamHeader {
  int min_depth = 4;
  int max_depth = 6;
  int domain_step = 1;
  int step_type = 0;
  int domain_type = 0;
  int height = 0;
  int width = 0;
};

void write_stream_header(BitWriter& writer, const StreamHeader& header);
StreamHeader read_stream_header(BitReader& reader);

// Exponent of the largest power of two not above n (n >= 1).
int floor_log2(int n);
// Smallest b with 2^b >= n (n >= 1); 1 gives 0.
int ceil_log2(std::int64_t n);

// min(floor(log2 height), floor(log2 width)).
int top_exponent(int height, int width);

// The domain grid of one depth.
struct DomainGrid {
  int depth = 0;
  int range_size = 0;   // side of a range at this depth
  int domain_size = 0;  // twice the range side, across and down
  int row_step = 0;
  int column_step = 0;
  int row_count = 0;
  int column_count = 0;
  int index_bits = 0;
};

// Checks a header against the limits of the format: kOk when the stream
// can be decoded, otherwise kInvalidStream with the fault (the header's
// width and height always in it).
Status check_stream_header(const StreamHeader& header);

// The grids of depths min_depth..max_depth, entry i for depth min_depth + i.
// The header must pass check_stream_header.
std::vector<DomainGrid> derive_domain_grid(const StreamHeader& header);

// How scale and offset codes map to grey-level coefficients. Not stored in
// the stream: both sides use these values.
struct CoefficientCoding {
  int scale_bits = 5;
  int offset_bits = 7;
  double scale_limit = 1.0;
};

constexpr CoefficientCoding kCoefficientCoding{};

int zero_scale_code(const CoefficientCoding& coding = kCoefficientCoding);
double decode_scale(int scale_code, const CoefficientCoding& coding = kCoefficientCoding);
double decode_offset(int offset_code, double scale,
                     const CoefficientCoding& coding = kCoefficientCoding);

// One square of a covering.
struct CoverSquare {
  int row;
  int column;
  int side;
  int depth;
};

// Calls action(CoverSquare) for every square of the covering of the rectangle
// (row, column, rows, columns) in stream order: the largest power-of-two
// square at the top-left corner, then the strip below it across the full
// width, then the strip to its right as high as the square.
template <class Action>
void cover_rectangle(int row, int column, int rows, int columns, int top_exp, Action&& action);

}  // namespace qln

#include "stream/cover_rectangle.inl"
