// Header bytes, limits, domain grids, covering order and coefficient values.
#include "stream/stream_format.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "library/reasons.h"
#include "stream/bit_reader.h"
#include "stream/bit_writer.h"

namespace qln {

// Comparison and printing for the covering tests (found by argument lookup).
bool operator==(const CoverSquare& a, const CoverSquare& b) {
  return a.row == b.row && a.column == b.column && a.side == b.side && a.depth == b.depth;
}

std::ostream& operator<<(std::ostream& out, const CoverSquare& s) {
  return out << "(" << s.row << ", " << s.column << ") " << s.side << "/" << s.depth;
}

namespace {

StreamHeader encoder_header(int height, int width) {
  StreamHeader header;  // defaults are the encoder's values 4, 6, 1, 0, 0
  header.height = height;
  header.width = width;
  return header;
}

// The header takes 39 bits, so the extra bit fills the lowest bit of the fifth byte. Writing it as
// 0 and then as 1 shows that the header ends right there: for 256 x 256 the last byte goes from
// 0x10 to 0x11.
std::vector<std::uint8_t> header_bytes(const StreamHeader& header, int next_bit) {
  std::vector<std::uint8_t> bytes;
  BitWriter writer(&bytes);
  write_stream_header(writer, header);
  writer.put_bits(1, static_cast<std::uint32_t>(next_bit));
  writer.flush_bits();
  return bytes;
}

TEST(StreamHeaderTest, BytesOfTheEncodersHeader) {
  struct Case {
    int height, width;
    std::vector<std::uint8_t> bytes_with_bit_0, bytes_with_bit_1;
  };
  // Height is sent before width, each low bit first. 480 has bits 5 to 8 set, and they land in the
  // low half of the third byte as 0x0F; 640 has bits 7 and 9 set, which give 0x28 in the fifth.
  const std::vector<Case> cases = {
      {256, 256, {0x26, 0x80, 0x01, 0x00, 0x10}, {0x26, 0x80, 0x01, 0x00, 0x11}},
      {480, 640, {0x26, 0x80, 0x0F, 0x00, 0x28}, {0x26, 0x80, 0x0F, 0x00, 0x29}},
  };
  for (const Case& c : cases) {
    const StreamHeader header = encoder_header(c.height, c.width);
    EXPECT_EQ(header_bytes(header, 0), c.bytes_with_bit_0) << c.height << "x" << c.width;
    EXPECT_EQ(header_bytes(header, 1), c.bytes_with_bit_1) << c.height << "x" << c.width;
  }
}

TEST(StreamHeaderTest, ReadsBackEveryField) {
  StreamHeader header{3, 9, 13, 1, 2, 4095, 1234};
  std::vector<std::uint8_t> bytes;
  BitWriter writer(&bytes);
  write_stream_header(writer, header);
  writer.flush_bits();
  EXPECT_EQ(bytes.size(), 5u) << "39 bits";
  BitReader reader(bytes.data(), bytes.size());
  reader.start_reading();
  const StreamHeader read = read_stream_header(reader);
  EXPECT_EQ(std::tie(read.min_depth, read.max_depth, read.domain_step, read.step_type,
                     read.domain_type, read.height, read.width),
            std::tie(header.min_depth, header.max_depth, header.domain_step, header.step_type,
                     header.domain_type, header.height, header.width));
  EXPECT_FALSE(reader.overran());
}

TEST(StreamFormatTest, ExactIntegerLogarithms) {
  // The smaller side decides, rounded down to a power of two: 192 x 320 gives 7 because 128 fits
  // into 192 and 256 does not.
  const std::vector<std::tuple<int, int, int>> sizes = {
      {256, 256, 8}, {255, 256, 7}, {192, 320, 7}, {1, 4095, 0}, {4095, 4095, 11}, {48, 48, 5}};
  for (const auto& [height, width, exponent] : sizes) {
    EXPECT_EQ(top_exponent(height, width), exponent) << height << "x" << width;
  }
  EXPECT_EQ(ceil_log2(1), 0);
  EXPECT_EQ(ceil_log2(64), 6);
  EXPECT_EQ(ceil_log2(65), 7);
}

TEST(StreamFormatTest, DomainGridsOfTheEncodersHeader) {
  struct Row {
    int height, width, depth, range_size, domain_size, step, row_count, column_count, index_bits;
  };
  // Trace for 192 x 320 at depth 4: the largest square side is 128, so ranges are 128 >> 4 = 8 and
  // domains 16. With step 16 there are (192 - 16) / 16 + 1 = 12 rows and likewise 20 columns; 240
  // positions need 8 index bits.
  const std::vector<Row> rows = {
      {256, 256, 4, 16, 32, 32, 8, 8, 6},     {256, 256, 5, 8, 16, 16, 16, 16, 8},
      {256, 256, 6, 4, 8, 8, 32, 32, 10},     {192, 320, 4, 8, 16, 16, 12, 20, 8},
      {192, 320, 5, 4, 8, 8, 24, 40, 10},     {192, 320, 6, 2, 4, 4, 48, 80, 12},
      // Smaller side 32..63: one depth below the one-pixel ranges, with
      // one-pixel domains.
      {48, 48, 4, 2, 4, 4, 12, 12, 8},        {48, 48, 5, 1, 2, 2, 24, 24, 10},
      {48, 48, 6, 0, 1, 1, 48, 48, 12},
  };
  for (const Row& row : rows) {
    const StreamHeader header = encoder_header(row.height, row.width);
    ASSERT_TRUE(check_stream_header(header).ok()) << row.height << "x" << row.width;
    const std::vector<DomainGrid> grids = derive_domain_grid(header);
    ASSERT_EQ(grids.size(), 3u);
    const DomainGrid& grid = grids[static_cast<std::size_t>(row.depth - header.min_depth)];
    const std::string where = std::to_string(row.height) + "x" + std::to_string(row.width) +
                              " depth " + std::to_string(row.depth);
    EXPECT_EQ(grid.depth, row.depth) << where;
    EXPECT_EQ(grid.range_size, row.range_size) << where;
    // The domain size cannot be taken as twice the range size: for 48 x 48 at depth 6 the range
    // size 32 >> 6 is 0, yet the domain size 32 >> 5 is 1.
    EXPECT_EQ(grid.domain_size, row.domain_size) << where;
    EXPECT_EQ(grid.row_step, row.step) << where;
    EXPECT_EQ(grid.column_step, row.step) << where;
    EXPECT_EQ(grid.row_count, row.row_count) << where;
    EXPECT_EQ(grid.column_count, row.column_count) << where;
    EXPECT_EQ(grid.index_bits, row.index_bits) << where;
  }
}

TEST(StreamFormatTest, StepRulesOfTheOtherGridTypes) {
  struct Case {
    int domain_step, step_type, domain_type;
    std::vector<int> steps;  // depths 4, 5, 6 of a 256 x 256 picture
  };
  // The domain sizes here are 32, 16 and 8. Step 2 divides them to 16, 8, 4 or multiplies them to
  // 64, 32, 16; the mirrored case gives depth 4 the domain size of depth 6, which is 8.
  const std::vector<Case> cases = {
      {2, 0, 0, {16, 8, 4}},    // domain size divided by the step
      {2, 1, 0, {64, 32, 16}},  // domain size multiplied by the step
      {3, 0, 2, {3, 3, 3}},     // the step itself
      {1, 0, 1, {8, 16, 32}},   // the domain size of the mirrored depth
      {2, 1, 3, {64, 32, 16}},  // type 3 behaves as type 0
  };
  for (const Case& c : cases) {
    StreamHeader header = encoder_header(256, 256);
    header.domain_step = c.domain_step;
    header.step_type = c.step_type;
    header.domain_type = c.domain_type;
    ASSERT_TRUE(check_stream_header(header).ok());
    const std::vector<DomainGrid> grids = derive_domain_grid(header);
    for (std::size_t i = 0; i < grids.size(); ++i) {
      EXPECT_EQ(grids[i].row_step, c.steps[i]) << "type " << c.domain_type << " depth " << i + 4;
      // A domain has to fit whole, hence its size is subtracted before dividing. Depth 4 with step
      // 64: (256 - 32) / 64 rounds down to 3, and the position at 0 makes it 4.
      EXPECT_EQ(grids[i].row_count, (256 - grids[i].domain_size) / c.steps[i] + 1);
    }
  }
  StreamHeader single = encoder_header(64, 64);
  single.min_depth = 1;
  single.max_depth = 1;
  const DomainGrid grid = derive_domain_grid(single).front();
  EXPECT_EQ(grid.row_count * grid.column_count, 1);
  EXPECT_EQ(grid.index_bits, 0) << "a single position sends no index";
}

TEST(StreamFormatTest, HeadersOutsideTheLimitsAreRefusedWithTheirFault) {
  using Kind = StreamFault::Kind;
  // One header with the outcome expected for it. The defaults let a row list just what its fault
  // fills in: a fault that names no field expects value 0 and limit 0, and an accepted header
  // expects kNone.
  struct Case {
    const char* name;
    StreamHeader header;
    Kind kind = Kind::kNone;
    int value = 0;  // the field at fault, where the fault names one
    int limit = 0;
  };
  // Header values run min_depth, max_depth, domain_step, step_type, domain_type, height, width.
  // Step 15 fails at depth 6, where 8 / 15 is 0, while 32 / 15 and 16 / 15 still give 2 and 1 at
  // depths 4 and 5. For 31 x 200 the largest square side is 16, and depth 6 would need domains of
  // half a pixel.
  const std::vector<Case> refused = {
      {"no rows", {4, 6, 1, 0, 0, 0, 256}, Kind::kPictureSize},
      {"no columns", {4, 6, 1, 0, 0, 256, 0}, Kind::kPictureSize},
      {"too wide", {4, 6, 1, 0, 0, 256, 4096}, Kind::kPictureSize},
      {"depth 0", {0, 6, 1, 0, 0, 256, 256}, Kind::kMinDepthZero},
      {"min above max", {6, 4, 1, 0, 0, 256, 256}, Kind::kMinDepthAboveMax, 6, 4},
      {"step 0", {4, 6, 0, 0, 0, 256, 256}, Kind::kDomainStepZero},
      {"step larger than its base", {4, 6, 15, 0, 0, 256, 256}, Kind::kGridStepZero, 6},
      {"ranges of no pixels without a flag", {6, 6, 1, 0, 0, 32, 32}, Kind::kMinDepthTooDeep, 6},
      {"two levels too deep", {4, 6, 1, 0, 0, 31, 200}, Kind::kMaxDepthTooDeep, 6},
      {"max depth far too deep", {1, 15, 1, 0, 0, 256, 256}, Kind::kMaxDepthTooDeep, 15},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Status status = check_stream_header(c.header);
    EXPECT_EQ(status.code, StatusCode::kInvalidStream);
    EXPECT_EQ(status.fault.kind, c.kind);
    EXPECT_EQ(status.fault.value, c.value);
    EXPECT_EQ(status.fault.limit, c.limit);
    EXPECT_EQ(status.fault.width, c.header.width);
    EXPECT_EQ(status.fault.height, c.header.height);
  }
  // A smaller side of 32 passes with maximum depth 6 although ranges there have no pixels: domains
  // still have one pixel, and the minimum depth 4 has ranges of two. With 6 as the minimum depth
  // the same side is refused above.
  const std::vector<Case> accepted = {
      {"encoder, 256 x 256", encoder_header(256, 256)},
      {"encoder, smaller side 32", encoder_header(32, 4095)},
      {"encoder, odd sides", encoder_header(257, 511)},
      {"range of one pixel at the deepest depth", {1, 4, 1, 0, 0, 16, 16}},
      {"largest picture", {1, 11, 2, 1, 1, 4095, 4095}},
  };
  for (const Case& c : accepted) {
    const Status status = check_stream_header(c.header);
    EXPECT_TRUE(status.ok()) << c.name;
    EXPECT_EQ(status.fault.kind, Kind::kNone) << c.name;
  }
}

// The faults as the library words them, with the fields each names.
TEST(StreamFormatTest, HeaderFaultsAreWordedWithTheirFields) {
  // Headers give height before width, but the texts put width first: the sizes 0, 256 become "256
  // x 0" and 32, 40 become "40 x 32".
  const struct {
    StreamHeader header;
    const char* text;
  } cases[] = {
      {{4, 6, 1, 0, 0, 0, 256}, "the picture size 256 x 0 is outside 1 to 4095 pixels each way"},
      {{0, 6, 1, 0, 0, 256, 256},
       "the minimum depth is 0, which would need domains larger than the picture"},
      {{6, 4, 1, 0, 0, 256, 256}, "the minimum depth 6 is greater than the maximum depth 4"},
      {{4, 6, 0, 0, 0, 256, 256}, "the domain step is 0"},
      {{4, 6, 15, 0, 0, 256, 256}, "the domain step at depth 6 is 0"},
      {{6, 6, 1, 0, 0, 32, 40},
       "the minimum depth 6 leaves ranges without pixels in a 40 x 32 picture"},
      {{4, 6, 1, 0, 0, 31, 200}, "the maximum depth 6 is too deep for a 200 x 31 picture"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_fault_text(check_stream_header(c.header).fault), c.text);
  }
}

// Collects the squares in the order of the callbacks. The exponent passed in is that of the whole
// rectangle, and depths count from it: for 192 x 320 it is 7, so a square of 64 pixels a side has
// depth 1.
std::vector<CoverSquare> covering(int rows, int columns) {
  std::vector<CoverSquare> squares;
  cover_rectangle(0, 0, rows, columns, top_exponent(rows, columns),
                  [&](const CoverSquare& square) { squares.push_back(square); });
  return squares;
}

TEST(CoveringTest, SquaresInStreamOrder) {
  EXPECT_EQ(covering(256, 256), (std::vector<CoverSquare>{{0, 0, 256, 0}}));
  EXPECT_EQ(covering(192, 320), (std::vector<CoverSquare>{{0, 0, 128, 0},
                                                         {128, 0, 64, 1},
                                                         {128, 64, 64, 1},
                                                         {128, 128, 64, 1},
                                                         {128, 192, 64, 1},
                                                         {128, 256, 64, 1},
                                                         {0, 128, 128, 0},
                                                         {0, 256, 64, 1},
                                                         {64, 256, 64, 1}}));
  // Below the first square, rows 64 to 99 are covered by a 32-pixel square, then the four rows
  // left under it, then the square to its right. The part below takes the full width and comes
  // before the part to the right, so the sixteen 4-pixel squares precede (64, 32).
  std::vector<CoverSquare> expected = {{0, 0, 64, 0}, {64, 0, 32, 1}};
  for (int column = 0; column < 64; column += 4) expected.push_back({96, column, 4, 4});
  expected.push_back({64, 32, 32, 1});
  EXPECT_EQ(covering(100, 64), expected);
}

TEST(CoveringTest, EveryPixelIsCoveredExactlyOnce) {
  const std::vector<std::pair<int, int>> sizes = {
      {1, 1}, {1, 4095}, {4095, 1}, {4095, 3}, {257, 256}, {333, 517}, {63, 64}, {4095, 4095}};
  for (const auto& [rows, columns] : sizes) {
    std::vector<std::uint8_t> hits(static_cast<std::size_t>(rows) * columns, 0);
    const int top = top_exponent(rows, columns);
    for (const CoverSquare& square : covering(rows, columns)) {
      ASSERT_EQ(square.side, 1 << (top - square.depth));
      // These bounds are fatal checks, so that a square past the bottom or right edge ends the
      // test before the loops below write outside hits.
      ASSERT_LE(square.row + square.side, rows);
      ASSERT_LE(square.column + square.side, columns);
      for (int y = square.row; y < square.row + square.side; ++y) {
        for (int x = square.column; x < square.column + square.side; ++x) {
          ++hits[static_cast<std::size_t>(y) * columns + x];
        }
      }
    }
    for (std::uint8_t h : hits) ASSERT_EQ(h, 1) << rows << "x" << columns;
  }
}

TEST(CoveringTest, SidesNotMultiplesOfTheDeepestRangeGiveSquaresBelowIt) {
  // 257 x 256: the last row is covered by one-pixel squares at depth 8,
  // deeper than the encoder's deepest depth 6.
  const std::vector<CoverSquare> squares = covering(257, 256);
  ASSERT_EQ(squares.size(), 257u);
  EXPECT_EQ(squares[0], (CoverSquare{0, 0, 256, 0}));
  EXPECT_EQ(squares[1], (CoverSquare{256, 0, 1, 8}));
  EXPECT_EQ(squares.back(), (CoverSquare{256, 255, 1, 8}));
}

TEST(CoefficientTest, ScaleAndOffsetValues) {
  EXPECT_EQ(zero_scale_code(), 16);
  struct Row {
    int scale_code;
    double scale, offset0, offset1, offset64, offset127;
  };
  // The scale is (code - 16) / 16. Offsets rise in 127 equal steps, from 0 to 255 * (1 - scale)
  // for scales up to 0, and from -255 * scale to 255 for scales above 0. Scale 0.5 with offset
  // code 1: -127.5 + 382.5 / 127 = -124.4882.
  const std::vector<Row> rows = {
      {0, -1.0, 0.0, 4.0157, 257.0079, 510.0},
      {8, -0.5, 0.0, 3.0118, 192.7559, 382.5},
      {16, 0.0, 0.0, 2.0079, 128.5039, 255.0},
      {24, 0.5, -127.5, -124.4882, 65.2559, 255.0},
      {31, 0.9375, -239.0625, -235.1722, 9.9139, 255.0},
  };
  for (const Row& row : rows) {
    const double s = decode_scale(row.scale_code);
    EXPECT_EQ(s, row.scale) << "scale code " << row.scale_code;
    // The table is rounded to four decimals, so the tolerance is half a unit of the last one.
    // Scales are sixteenths and the offsets for code 127 have exact binary values, so those two
    // are compared exactly.
    EXPECT_NEAR(decode_offset(0, s), row.offset0, 5e-5) << row.scale_code;
    EXPECT_NEAR(decode_offset(1, s), row.offset1, 5e-5) << row.scale_code;
    EXPECT_NEAR(decode_offset(64, s), row.offset64, 5e-5) << row.scale_code;
    EXPECT_EQ(decode_offset(127, s), row.offset127) << row.scale_code;
  }
}

}  // namespace
}  // namespace qln
