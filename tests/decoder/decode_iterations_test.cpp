// One decoding iteration and the border smoothing, on small hand-filled planes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/decode_iterations.h"
#include "stream/stream_format.h"

namespace qln {
namespace {

TransformRecord range_at(int row, int column, int side, int depth = 4) {
  TransformRecord record;
  record.row = row;
  record.column = column;
  record.row_end = row + side;
  record.column_end = column + side;
  record.depth = depth;
  return record;
}

// Pixel in row y, column x.
std::uint8_t& pixel(GrayPlane& plane, int y, int x) { return plane.at(x, y); }

struct ValueCase {
  const char* name;
  int scale_code;
  int offset_code;
  int pixels[4];  // the domain's four pixels
  int expected;
};

TEST(ApplyTransforms, PixelIsTheTruncatedClampedMapOfTheSample) {
  const std::vector<ValueCase> cases = {
      {"0.5 x 100 + 65.2559", 24, 64, {100, 100, 100, 100}, 115},
      {"below 0 clamps to 0", 0, 1, {50, 50, 50, 50}, 0},
      {"above 255 clamps to 255", 31, 127, {250, 250, 250, 250}, 255},
      // The sample is the integer part of the mean: 807 / 4 gives 201, and
      // 201 x 0.9375 + 9.9139 + 0.5 = 198.85 (201.75 would give 199).
      {"sample truncated before the map", 31, 64, {201, 202, 202, 202}, 198},
      {"flat record", 16, 64, {7, 9, 200, 3}, 129},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A 1-pixel range at row 1, column 2 from the 2 x 2 domain at row 2, column 0.
    GrayPlane current(4, 4, 0);
    GrayPlane next(4, 4, 77);
    pixel(current, 2, 0) = static_cast<std::uint8_t>(c.pixels[0]);
    pixel(current, 2, 1) = static_cast<std::uint8_t>(c.pixels[1]);
    pixel(current, 3, 0) = static_cast<std::uint8_t>(c.pixels[2]);
    pixel(current, 3, 1) = static_cast<std::uint8_t>(c.pixels[3]);
    TransformRecord record = range_at(1, 2, 1);
    record.domain_row = 2;
    record.domain_column = 0;
    record.scale = decode_scale(c.scale_code);
    record.offset = decode_offset(c.offset_code, record.scale);
    EXPECT_EQ(apply_transforms({record}, current, next), 1);
    EXPECT_EQ(pixel(next, 1, 2), c.expected);
    EXPECT_EQ(pixel(next, 1, 1), 77) << "a pixel outside the range was written";
    EXPECT_EQ(pixel(next, 2, 2), 77) << "a pixel outside the range was written";
  }
}

TEST(ApplyTransforms, EachOrientationCodePlacesTheFourSamplesOfA2x2Domain) {
  // Domain samples W X (top) and Y Z (bottom), each from four equal pixels;
  // scale 1 and offset 0 copy the sample.
  const char names[2][2] = {{'W', 'X'}, {'Y', 'Z'}};
  const int values[2][2] = {{10, 20}, {30, 40}};
  const std::vector<std::string> expected = {"WX YZ", "XZ WY", "ZY XW", "YW ZX",
                                             "WY XZ", "XW ZY", "ZX YW", "YZ WX"};
  for (int code = 0; code < 8; ++code) {
    SCOPED_TRACE(code);
    GrayPlane current(8, 8, 0);
    GrayPlane next(8, 8, 0);
    // The domain covers rows 4..7 and columns 2..5; the range sits at row 2, column 6.
    for (int p = 0; p < 2; ++p)
      for (int q = 0; q < 2; ++q)
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx)
            pixel(current, 4 + 2 * p + dy, 2 + 2 * q + dx) =
                static_cast<std::uint8_t>(values[p][q]);
    TransformRecord record = range_at(2, 6, 2);
    record.domain_row = 4;
    record.domain_column = 2;
    record.orientation = code;
    record.scale = 1.0;
    record.offset = 0.0;
    apply_transforms({record}, current, next);
    std::string shown;
    for (int y = 0; y < 2; ++y) {
      if (y == 1) shown += ' ';
      for (int x = 0; x < 2; ++x) {
        const int value = pixel(next, 2 + y, 6 + x);
        char name = '?';
        for (int p = 0; p < 2; ++p)
          for (int q = 0; q < 2; ++q)
            if (values[p][q] == value) name = names[p][q];
        shown += name;
      }
    }
    EXPECT_EQ(shown, expected[code]);
  }
}

struct SmoothCase {
  const char* name;
  int depth;  // max_depth is 6
  int own;    // pixels of the range at (16, 16)
  int neighbour;  // every other pixel
  int border_own, border_neighbour;  // after smoothing, away from the corner
  int corner, above_corner, left_of_corner;
};

TEST(SmoothBorders, LeftBorderThenTopBorderWeightedByDepth) {
  const std::vector<SmoothCase> cases = {
      // (5 x 100 + 40) div 6 = 90, (5 x 40 + 100) div 6 = 50; the corner
      // then meets the pixel above it: (5 x 90 + 40) div 6 = 81, (5 x 40 + 90) div 6 = 48.
      {"at max_depth, 5:1", 6, 100, 40, 90, 50, 81, 48, 50},
      // (2 x 100 + 40) div 3 = 80, (2 x 40 + 100) div 3 = 60; corner
      // (2 x 80 + 40) div 3 = 66, (2 x 40 + 80) div 3 = 53.
      {"above max_depth, 2:1", 5, 100, 40, 80, 60, 66, 53, 60},
      {"below max_depth, 2:1", 7, 100, 40, 80, 60, 66, 53, 60},
  };
  for (const SmoothCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = 8;
    GrayPlane plane(24, 24, static_cast<std::uint8_t>(c.neighbour));
    for (int y = 16; y < 16 + n; ++y)
      for (int x = 16; x < 16 + n; ++x) pixel(plane, y, x) = static_cast<std::uint8_t>(c.own);
    smooth_borders({range_at(16, 16, n, c.depth)}, 6, plane);
    for (int i = 17; i < 16 + n; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(pixel(plane, i, 16), c.border_own);
      EXPECT_EQ(pixel(plane, i, 15), c.border_neighbour);
      EXPECT_EQ(pixel(plane, 16, i), c.border_own);
      EXPECT_EQ(pixel(plane, 15, i), c.border_neighbour);
      EXPECT_EQ(pixel(plane, i, 17), c.own) << "only the border pair moves";
    }
    EXPECT_EQ(pixel(plane, 16, 16), c.corner);
    EXPECT_EQ(pixel(plane, 15, 16), c.above_corner);
    EXPECT_EQ(pixel(plane, 16, 15), c.left_of_corner);
    EXPECT_EQ(pixel(plane, 15, 15), c.neighbour);
  }
}

TEST(SmoothBorders, RangesOnTheTopRowOrLeftColumnKeepBothBorders) {
  const std::vector<TransformRecord> cases = {range_at(0, 16, 16), range_at(16, 0, 16),
                                              range_at(0, 0, 16)};
  for (const TransformRecord& record : cases) {
    SCOPED_TRACE(testing::Message() << record.row << "," << record.column);
    GrayPlane plane(32, 32, 0);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) pixel(plane, y, x) = static_cast<std::uint8_t>((x * 31 + y * 17) % 251);
    const GrayPlane before = plane;
    smooth_borders({record}, 4, plane);
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 32; ++x) ASSERT_EQ(pixel(plane, y, x), before.at(x, y)) << y << "," << x;
  }
}

TEST(SmoothBorders, LaterRecordsSmoothWhatEarlierOnesWrote) {
  // Ranges of 2 at (2, 2) then (4, 2), below it, in a plane 4 wide and 6
  // high: columns 0-1 are 0, columns 2-3 are 90 above row 4 and 180 below.
  GrayPlane plane(4, 6, 0);
  for (int y = 0; y < 6; ++y)
    for (int x = 2; x < 4; ++x) pixel(plane, y, x) = y < 4 ? 90 : 180;
  smooth_borders({range_at(2, 2, 2, 5), range_at(4, 2, 2, 5)}, 5, plane);
  // First range, left border: (5 x 90 + 0) div 6 = 75 and (0 + 90) div 6 = 15.
  EXPECT_EQ(pixel(plane, 3, 1), 15);
  // Its top border moves its corner again: (5 x 75 + 90) div 6 = 77, (5 x 90 + 75) div 6 = 87.
  EXPECT_EQ(pixel(plane, 2, 2), 77);
  EXPECT_EQ(pixel(plane, 1, 2), 87);
  // Second range, left border: (5 x 180) div 6 = 150, 180 div 6 = 30; then its
  // top border meets the 75 the first range left at (3, 2):
  // (5 x 150 + 75) div 6 = 137 and (5 x 75 + 150) div 6 = 87.
  EXPECT_EQ(pixel(plane, 5, 1), 30);
  EXPECT_EQ(pixel(plane, 4, 2), 137);
  EXPECT_EQ(pixel(plane, 3, 2), 87);
  // Column 3 only takes part in the top borders: (5 x 180 + 90) div 6 = 165, (5 x 90 + 180) div 6 = 105.
  EXPECT_EQ(pixel(plane, 4, 3), 165);
  EXPECT_EQ(pixel(plane, 3, 3), 105);
}

}  // namespace
}  // namespace qln
