// Transform reading: split flags and block records, checked against the grids.
#include "decoder/transform_reader.h"

#include <cstdint>
#include <cstdio>

#include "stream/bit_reader.h"

namespace qln {
namespace {

constexpr int kOrientationBits = 3;

// Walks each covering square's quadtree depth first, appending one record per leaf. The first
// failure stores its reason and returns false up through every caller, so no more bits are read.
// Reader, header, grids and records are held by reference and must outlive the object.
class TransformReader {
 public:
  TransformReader(BitReader& reader, const StreamHeader& header,
                  const std::vector<DomainGrid>& grids, std::vector<TransformRecord>& records)
      : reader_(reader), header_(header), grids_(grids), records_(records) {}

  // Reads the quadtree of one square; false once the stream proved damaged.
  bool read_square(int row, int column, int side, int depth);

  const std::string& reason() const { return reason_; }

 private:
  bool read_leaf(int row, int column, int side, int depth);
  bool fail(const char* format, int a, int b, int c = 0, int d = 0);
  // Returns true while the reader is within its input, so callers leave when the result is false.
  bool fail_if_overran() {
    return reader_.overran() ? fail("the file ends before the last block of the picture", 0, 0)
                             : true;
  }

  BitReader& reader_;
  const StreamHeader& header_;
  const std::vector<DomainGrid>& grids_;
  std::vector<TransformRecord>& records_;
  // Must stay declared before zero_code_, whose initializer reads it; members are initialized in
  // declaration order.
  const CoefficientCoding coding_{kDecoderSettings.scale_bits, kDecoderSettings.offset_bits,
                                  kDecoderSettings.scale_limit};
  const int zero_code_ = zero_scale_code(coding_);
  std::string reason_;
};

// Returns false so that callers can return the call itself. Arguments the format doesn't use are
// ignored, and longer text is cut to fit the buffer.
bool TransformReader::fail(const char* format, int a, int b, int c, int d) {
  char text[200];
  std::snprintf(text, sizeof text, format, a, b, c, d);
  reason_ = text;
  return false;
}

bool TransformReader::read_square(int row, int column, int side, int depth) {
  // Above min_depth the split is implied and costs no bit. A flag is read only from min_depth up
  // to max_depth - 1; from max_depth on, the square is a leaf without one.
  bool split = depth < header_.min_depth;
  if (!split && depth < header_.max_depth) {
    split = reader_.get_bits(1) == 1;
    if (!fail_if_overran()) return false;
  }
  if (!split) return read_leaf(row, column, side, depth);
  // Halving a side of 1 would give 0, and the leaves would cover no pixels.
  if (side < 2) {
    return fail("the one-pixel block at row %d, column %d is split", row, column);
  }
  const int half = side / 2;
  // Stream order is top left, bottom left, top right, bottom right, and && stops at the first
  // quarter that fails.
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
  record.scale = decode_scale(scale_code, coding_);
  // The offset code is decoded with the scale, so the scale has to come first.
  record.offset = decode_offset(offset_code, record.scale, coding_);
  // A flat block ends after its two codes; its orientation and domain position keep their zero
  // defaults.
  if (scale_code != zero_code_) {
    if (depth > header_.max_depth) {
      // No grid exists below max_depth: such squares only carry flat blocks.
      return fail("the %d-pixel block at row %d, column %d is not flat, but no domains exist "
                  "for blocks that small",
                  side, row, column);
    }
    // Grids are stored from min_depth on. The index can't be negative, because read_square splits
    // everything above that depth.
    const DomainGrid& grid = grids_[static_cast<std::size_t>(depth - header_.min_depth)];
    record.orientation = static_cast<int>(reader_.get_bits(kOrientationBits));
    const std::uint32_t index = reader_.get_bits(grid.index_bits);
    if (!fail_if_overran()) return false;
    // The index field can hold values past the last position. The product is taken in 64 bits so
    // that it can't overflow before the comparison.
    const std::uint64_t positions =
        static_cast<std::uint64_t>(grid.row_count) * static_cast<std::uint64_t>(grid.column_count);
    if (index >= positions) {
      return fail("the block at row %d, column %d names domain %d of only %d", row, column,
                  static_cast<int>(index), static_cast<int>(positions));
    }
    const int position = static_cast<int>(index);
    // Positions are numbered down each grid column first: with row_count 5, index 7 is grid row 2,
    // grid column 1, each then multiplied by its step.
    record.domain_row = (position % grid.row_count) * grid.row_step;
    record.domain_column = (position / grid.row_count) * grid.column_step;
  }
  // Reached only after every check, so a damaged block adds no record, though those before it
  // remain.
  records_.push_back(record);
  return true;
}

}  // namespace

bool read_transforms(BitReader& reader, const StreamHeader& header,
                     const std::vector<DomainGrid>& grids,
                     std::vector<TransformRecord>& records, std::string* reason) {
  TransformReader transforms(reader, header, grids, records);
  const int top_exp = top_exponent(header.height, header.width);
  bool intact = true;
  cover_rectangle(0, 0, header.height, header.width, top_exp, [&](const CoverSquare& square) {
    // The callback can't end the covering, so after a failure the remaining squares are skipped,
    // which keeps the first reason.
    if (intact) intact = transforms.read_square(square.row, square.column, square.side, square.depth);
  });
  if (!intact && reason != nullptr) *reason = transforms.reason();
  return intact;
}

void magnify_records(std::vector<TransformRecord>& records, int factor) {
  if (factor == 1) return;
  for (TransformRecord& record : records) {
    record.row *= factor;
    record.column *= factor;
    // The ends grow with the starts, so rows 8 to 16 become 16 to 32 at factor 2, and a domain
    // stays twice its range's side.
    record.row_end *= factor;
    record.column_end *= factor;
    record.domain_row *= factor;
    record.domain_column *= factor;
  }
}

}  // namespace qln
