// Transform reading: split flags and block records, checked against the grids.
#include "decoder/transform_reader.h"

#include <cstdint>

#include "stream/bit_reader.h"

namespace qln {
namespace {

// Turns the bit stream into block records by walking the covering's squares in order and
// descending each one's quadtree depth first. Split flags decide where a square becomes a leaf,
// and each sound leaf appends one record. The reader's position, the record list and the status
// are shared by the whole walk, so reads must happen in stream order. The first fault fills the
// status, and its false travels up through the recursion; records read before it stay in the list.
constexpr int kOrientationBits = 3;

class TransformReader {
 public:
  TransformReader(BitReader& reader, const StreamHeader& header,
                  const std::vector<DomainGrid>& grids, std::vector<TransformRecord>& records)
      : reader_(reader), header_(header), grids_(grids), records_(records) {}

  // Reads the quadtree of one square; false once the stream proved damaged.
  bool read_square(int row, int column, int side, int depth);

  const Status& status() const { return status_; }

 private:
  bool read_leaf(int row, int column, int side, int depth);
  // Keeps the fault, at the block at row, column and of `side` pixels.
  bool fail(StreamFault::Kind kind, int row = 0, int column = 0, int side = 0);
  // True means the input has sufficed so far. Called after a group of reads and before their
  // values are used.
  bool fail_if_overran() {
    return reader_.overran() ? fail(StreamFault::Kind::kEndsBeforeLastBlock) : true;
  }

  BitReader& reader_;
  const StreamHeader& header_;
  const std::vector<DomainGrid>& grids_;
  std::vector<TransformRecord>& records_;
  const CoefficientCoding coding_{kDecoderSettings.scale_bits, kDecoderSettings.offset_bits,
                                  kDecoderSettings.scale_limit};
  // Declared after coding_ because members are initialised in declaration order and this one is
  // computed from it.
  const int zero_code_ = zero_scale_code(coding_);
  Status status_;
};

bool TransformReader::fail(StreamFault::Kind kind, int row, int column, int side) {
  status_ = stream_fault(kind);
  status_.fault.row = row;
  status_.fault.column = column;
  status_.fault.side = side;
  return false;
}

bool TransformReader::read_square(int row, int column, int side, int depth) {
  // With min_depth 2 and max_depth 4, depths 0 and 1 split without a flag, depths 2 and 3 read
  // one, and a square at depth 4 or deeper is a leaf without a flag.
  bool split = depth < header_.min_depth;
  if (!split && depth < header_.max_depth) {
    split = reader_.get_bits(1) == 1;
    if (!fail_if_overran()) return false;
  }
  if (!split) return read_leaf(row, column, side, depth);
  if (side < 2) {
    return fail(StreamFault::Kind::kOnePixelSplit, row, column, side);
  }
  const int half = side / 2;
  // Stream order is top left, bottom left, top right, bottom right; && stops at the first damaged
  // quarter, so nothing is read after a fault.
  return read_square(row, column, half, depth + 1) &&
         read_square(row + half, column, half, depth + 1) &&
         read_square(row, column + half, half, depth + 1) &&
         read_square(row + half, column + half, half, depth + 1);
}

bool TransformReader::read_leaf(int row, int column, int side, int depth) {
  TransformRecord record;
  record.row = row;
  record.column = column;
  record.row_end = row + side;
  record.column_end = column + side;
  record.depth = depth;
  const int scale_code = static_cast<int>(reader_.get_bits(coding_.scale_bits));
  const int offset_code = static_cast<int>(reader_.get_bits(coding_.offset_bits));
  if (!fail_if_overran()) return false;
  // The scale comes first because decoding the offset depends on it.
  record.scale = decode_scale(scale_code, coding_);
  record.offset = decode_offset(offset_code, record.scale, coding_);
  // A flat block has no orientation or index bits in the stream, so its record keeps the default
  // zeros there.
  if (scale_code != zero_code_) {
    if (depth > header_.max_depth) {
      // No grid exists below max_depth: such squares only carry flat blocks.
      return fail(StreamFault::Kind::kDeepBlockNotFlat, row, column, side);
    }
    // The subtraction can't go negative: read_square makes no leaf above min_depth.
    const DomainGrid& grid = grids_[static_cast<std::size_t>(depth - header_.min_depth)];
    record.orientation = static_cast<int>(reader_.get_bits(kOrientationBits));
    const std::uint32_t index = reader_.get_bits(grid.index_bits);
    if (!fail_if_overran()) return false;
    // Multiplied in 64 bits so that a large grid can't overflow. A grid without rows gives 0
    // positions and every index is refused, which also keeps the divisions by row_count below from
    // dividing by zero.
    const std::uint64_t positions =
        static_cast<std::uint64_t>(grid.row_count) * static_cast<std::uint64_t>(grid.column_count);
    if (index >= positions) {
      fail(StreamFault::Kind::kDomainPastGrid, row, column, side);
      // Set after fail(), which replaces the whole status.
      status_.fault.value = static_cast<int>(index);
      status_.fault.limit = static_cast<int>(positions);
      return false;
    }
    const int position = static_cast<int>(index);
    // Indexes run down the columns: with row_count 3, index 7 is row position 1 of column position
    // 2.
    record.domain_row = (position % grid.row_count) * grid.row_step;
    record.domain_column = (position / grid.row_count) * grid.column_step;
  }
  records_.push_back(record);
  return true;
}

}  // namespace

Status read_transforms(BitReader& reader, const StreamHeader& header,
                       const std::vector<DomainGrid>& grids,
                       std::vector<TransformRecord>& records) {
  TransformReader transforms(reader, header, grids, records);
  const int top_exp = top_exponent(header.height, header.width);
  bool intact = true;
  cover_rectangle(0, 0, header.height, header.width, top_exp, [&](const CoverSquare& square) {
    // The callback returns nothing to the walk, so after a fault `intact` makes the remaining
    // squares do nothing and the first status survives.
    if (intact) intact = transforms.read_square(square.row, square.column, square.side, square.depth);
  });
  return intact ? Status{} : transforms.status();
}

void magnify_records(std::vector<TransformRecord>& records, int factor) {
  if (factor == 1) return;
  for (TransformRecord& record : records) {
    record.row *= factor;
    record.column *= factor;
    record.row_end *= factor;
    record.column_end *= factor;
    // Domains move with their ranges: at factor 2, a range at rows 8 to 16 with domain row 4
    // becomes rows 16 to 32 with domain row 8.
    record.domain_row *= factor;
    record.domain_column *= factor;
  }
}

}  // namespace qln
