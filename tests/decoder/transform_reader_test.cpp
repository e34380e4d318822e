// Reading split flags and block records into TransformRecords, in stream order.
#include "decoder/transform_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder_test_support.h"
#include "library/reasons.h"
#include "stream/bit_reader.h"

namespace qln {
namespace {

using test::make_header;
using test::StreamBuilder;

struct ReadResult {
  bool ok = false;
  std::vector<TransformRecord> records;
  std::string reason;
};

ReadResult read_all(const std::vector<std::uint8_t>& bytes) {
  BitReader reader(bytes.data(), bytes.size());
  reader.start_reading();
  const StreamHeader header = read_stream_header(reader);
  const Status checked = check_stream_header(header);
  EXPECT_TRUE(checked.ok()) << stream_fault_text(checked.fault);
  ReadResult result;
  const Status read = read_transforms(reader, header, derive_domain_grid(header), result.records);
  result.ok = read.ok();
  if (!read.ok()) result.reason = stream_fault_text(read.fault);
  return result;
}

void expect_range(const TransformRecord& record, int row, int column, int side, int depth) {
  EXPECT_EQ(record.row, row);
  EXPECT_EQ(record.column, column);
  EXPECT_EQ(record.row_end, row + side);
  EXPECT_EQ(record.column_end, column + side);
  EXPECT_EQ(record.depth, depth);
}

TEST(TransformReader, FirstBitAfterA256HeaderSplitsTheTopLeftRangeOfSide16) {
  const StreamHeader header = make_header(256, 256);
  StreamBuilder builder(header);
  builder.split(true);
  for (int child = 0; child < 4; ++child) builder.split(false).flat(64);
  for (int range = 1; range < 256; ++range) builder.split(false).flat(64);
  const std::vector<std::uint8_t> bytes = builder.bytes();
  // The header takes 39 bits; bit 40 is the split flag, here 1.
  ASSERT_GE(bytes.size(), 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 5),
            (std::vector<std::uint8_t>{0x26, 0x80, 0x01, 0x00, 0x11}));

  const ReadResult result = read_all(bytes);
  ASSERT_TRUE(result.ok) << result.reason;
  ASSERT_EQ(result.records.size(), 4u + 255u);
  // Children of the split square: top-left, bottom-left, top-right, bottom-right.
  expect_range(result.records[0], 0, 0, 8, 5);
  expect_range(result.records[1], 8, 0, 8, 5);
  expect_range(result.records[2], 0, 8, 8, 5);
  expect_range(result.records[3], 8, 8, 8, 5);
  // Then the next range of side 16, below the first one.
  expect_range(result.records[4], 16, 0, 16, 4);
  expect_range(result.records[5], 0, 16, 16, 4);
  expect_range(result.records.back(), 240, 240, 16, 4);
}

TEST(TransformReader, FlatRecordIsTwelveBitsWithOrientation0AndDomainOrigin) {
  // 256 x 256 with the encoder's header: depth 4 has 8 x 8 positions, step 32.
  const StreamHeader header = make_header(256, 256);
  StreamBuilder builder(header);
  builder.split(false).flat(64);
  builder.split(false).block(24, 64, 3, 9, 6);
  builder.split(false).block(8, 1, 6, 1, 6);
  for (int range = 3; range < 256; ++range) builder.split(false).flat(0);
  const ReadResult result = read_all(builder.bytes());
  ASSERT_TRUE(result.ok) << result.reason;
  ASSERT_EQ(result.records.size(), 256u);

  const TransformRecord& flat = result.records[0];
  EXPECT_EQ(flat.orientation, 0);
  EXPECT_EQ(flat.domain_row, 0);
  EXPECT_EQ(flat.domain_column, 0);
  EXPECT_EQ(flat.scale, 0.0);
  EXPECT_DOUBLE_EQ(flat.offset, 255.0 * 64 / 127);

  // Had the flat record taken more than 12 bits, these would be garbled.
  const TransformRecord& second = result.records[1];
  expect_range(second, 16, 0, 16, 4);
  EXPECT_EQ(second.orientation, 3);
  EXPECT_EQ(second.domain_row, 32);
  EXPECT_EQ(second.domain_column, 32);
  EXPECT_EQ(second.scale, 0.5);
  EXPECT_NEAR(second.offset, 65.2559, 1e-4);

  const TransformRecord& third = result.records[2];
  EXPECT_EQ(third.orientation, 6);
  EXPECT_EQ(third.domain_row, 32);
  EXPECT_EQ(third.domain_column, 0);
  EXPECT_EQ(third.scale, -0.5);
  EXPECT_NEAR(third.offset, 3.0118, 1e-4);
}

// The first record of each stream names `index`; every other leaf is flat.
struct DomainCase {
  const char* name;
  StreamHeader header;
  std::uint32_t index;
  int index_bits;  // what the grid of the first leaf's depth needs
  int domain_row;
  int domain_column;
};

TEST(TransformReader, DomainIndexBecomesThePositionOfItsGrid) {
  const std::vector<DomainCase> cases = {
      {"index 1 runs down the rows first", make_header(256, 256), 1, 6, 32, 0},
      {"index 9 is one step right and down", make_header(256, 256), 9, 6, 32, 32},
      {"last index of the grid", make_header(256, 256), 63, 6, 224, 224},
      // Fixed step 5: domains of 32 at depth 2 give 7 positions each way.
      {"fixed step", make_header(64, 64, 2, 2, 5, 0, 2), 10, 6, 15, 5},
      // Mirrored-depth base: depth 2 of depths 2..3 steps by the depth-3
      // domain size, 16, giving 3 positions each way.
      {"mirrored depth step", make_header(64, 64, 2, 3, 1, 0, 1), 5, 4, 32, 16},
      // Step multiplied by 2: 64 pixels, a single position, no index bits.
      {"single position reads no index", make_header(64, 64, 2, 2, 2, 1, 0), 0, 0, 0, 0},
      // Base divided by 3: 32 / 3 = 10, (96 - 32) / 10 + 1 = 7 rows, 4 columns.
      {"divided step on a tall picture", make_header(96, 64, 2, 2, 3, 0, 0), 27, 5, 60, 30},
  };
  for (const DomainCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool first = true;
    auto leaf = [&](StreamBuilder& builder, int, int, int, int) {
      if (first) {
        builder.block(31, 127, 7, c.index, c.index_bits);
        first = false;
      } else {
        builder.block(0, 1, 2, 0, c.index_bits);
      }
    };
    auto split = test::never_split;
    const ReadResult result = read_all(test::write_stream(c.header, split, leaf));
    ASSERT_TRUE(result.ok) << result.reason;
    ASSERT_GE(result.records.size(), 2u);
    EXPECT_EQ(result.records[0].domain_row, c.domain_row);
    EXPECT_EQ(result.records[0].domain_column, c.domain_column);
    EXPECT_EQ(result.records[0].orientation, 7);
    // The following record starts right after the index field.
    EXPECT_EQ(result.records[1].orientation, 2);
    EXPECT_EQ(result.records[1].scale, -1.0);
  }
}

TEST(TransformReader, SquaresDeeperThanMaxDepthAreFlatLeavesWithoutFlags) {
  // 68 rows, 64 columns: a 64-square, then a strip of sixteen 4-squares at
  // depth 4, below max_depth 3.
  const StreamHeader header = make_header(68, 64, 1, 3);
  StreamBuilder builder(header);
  for (int quadrant = 0; quadrant < 4; ++quadrant) builder.split(false).flat(10);
  for (int square = 0; square < 16; ++square) builder.flat(square);
  const ReadResult result = read_all(builder.bytes());
  ASSERT_TRUE(result.ok) << result.reason;
  ASSERT_EQ(result.records.size(), 20u);
  expect_range(result.records[3], 32, 32, 32, 1);
  for (int square = 0; square < 16; ++square) {
    SCOPED_TRACE(square);
    const TransformRecord& record = result.records[4 + square];
    expect_range(record, 64, 4 * square, 4, 4);
    EXPECT_DOUBLE_EQ(record.offset, 255.0 * square / 127);
  }
}

TEST(TransformReader, OnePixelRangesWithAFlagAboveThemAreLeaves) {
  // Smaller side 32 with depths 4..6: ranges of 2 may split into single
  // pixels at depth 5, whose flag must then say leaf.
  const StreamHeader header = make_header(32, 32, 4, 6);
  StreamBuilder builder(header);
  builder.split(true);
  for (int pixel = 0; pixel < 4; ++pixel) builder.split(false).block(20, 30, pixel, 17 + pixel, 8);
  for (int range = 1; range < 256; ++range) builder.split(false).flat(64);
  const ReadResult result = read_all(builder.bytes());
  ASSERT_TRUE(result.ok) << result.reason;
  expect_range(result.records[0], 0, 0, 1, 5);
  expect_range(result.records[3], 1, 1, 1, 5);
  // Depth 5: domains of 2 pixels, step 2, 16 positions each way.
  EXPECT_EQ(result.records[3].domain_row, (20 % 16) * 2);
  EXPECT_EQ(result.records[3].domain_column, (20 / 16) * 2);
  EXPECT_EQ(result.records[3].orientation, 3);
  expect_range(result.records[4], 2, 0, 2, 4);
}

}  // namespace
}  // namespace qln
