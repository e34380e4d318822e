// Input planes: the column-major copy of the picture, the four 2x2-averaged
// half images, and the block sums read from them.
#include "encoder/input_planes.h"

#include <gtest/gtest.h>

#include <vector>

#include "encoder_test_support.h"

namespace qln {
namespace {

using test::TestPicture;

TestPicture patterned(int width, int height) {
  TestPicture picture(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      picture.at(x, y) = static_cast<std::uint8_t>((37 * x + 101 * y + x * y) % 256);
  return picture;
}

TEST(InputPlanes, SourcePlaneHoldsOneLinePerColumn) {
  TestPicture picture = patterned(300, 200);
  picture.at(299, 199) = 7;
  picture.at(299, 0) = 8;
  picture.at(0, 199) = 9;
  const TestPicture original = picture;
  // On one thread, and in bands of rows shared among three.
  WorkerTeam team(3);
  for (WorkerTeam* shared : {static_cast<WorkerTeam*>(nullptr), &team}) {
    SCOPED_TRACE(shared == nullptr ? "one thread" : "three threads");
    InputPlanes planes;
    ASSERT_TRUE(load_input_planes(picture.rows(), planes, shared));
    ASSERT_EQ(planes.source_plane.width(), 300);
    ASSERT_EQ(planes.source_plane.height(), 200);
    // Line x is column x from the top row down, all lines in one block.
    EXPECT_EQ(planes.source_plane.line(299)[199], 7);
    EXPECT_EQ(planes.source_plane.line(299)[0], 8);
    EXPECT_EQ(planes.source_plane.line(0)[199], 9);
    EXPECT_EQ(planes.source_plane.line(1), planes.source_plane.line(0) + 200);
    for (int x = 0; x < 300; ++x)
      for (int y = 0; y < 200; ++y)
        ASSERT_EQ(planes.source_plane.at(x, y), original.at(x, y)) << x << ", " << y;
  }
}

TEST(InputPlanes, HalfImagesAtAllFourParities) {
  // Odd and even sides: every value whose 2x2 group lies inside the picture
  // is the group's mean, at every parity.
  struct Size {
    int width, height;
  };
  for (const Size size : {Size{37, 35}, Size{64, 65}, Size{36, 34}}) {
    SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
    TestPicture picture = patterned(size.width, size.height);
    const InputPlanes planes = test::planes_of(picture);
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      const HalfImage& half = planes.half_images[static_cast<std::size_t>(k)];
      ASSERT_EQ(half.lines, size.width / 2);
      ASSERT_EQ(half.length, size.height / 2);
      const int row_start = k / 2;
      const int column_start = k % 2;
      for (int m = 0; m < half.lines; ++m) {
        const int x = 2 * m + column_start;
        if (x + 1 >= size.width) continue;  // group outside: never read
        for (int n = 0; n < half.length; ++n) {
          const int y = 2 * n + row_start;
          if (y + 1 >= size.height) continue;
          const int group = picture.at(x, y) + picture.at(x + 1, y) + picture.at(x, y + 1) +
                            picture.at(x + 1, y + 1);
          ASSERT_EQ(half.at(m, n), group * 0.25) << "line " << m << ", position " << n;
        }
      }
    }
  }
}

TEST(InputPlanes, BlockSumsAtBothResolutions) {
  struct Case {
    int row, column, rows, columns;
  };
  struct Picture {
    const char* name;
    TestPicture picture;
    std::vector<Case> cases;
  };
  // Small blocks, and long lines (the eight-at-a-time sums and what they
  // leave) up to the brightest groups, 4 x 255.
  const TestPicture white(300, 200, 255);
  const std::vector<Case> long_cases = {
      {0, 0, 32, 32}, {3, 5, 34, 18}, {1, 2, 198, 290}, {0, 1, 200, 64}};
  Picture pictures[] = {
      {"patterned 37 x 35",
       patterned(37, 35),
       {{3, 5, 4, 4}, {0, 0, 8, 8}, {2, 1, 6, 2}, {31, 33, 4, 4}, {4, 6, 3, 5}}},
      {"patterned 300 x 200", patterned(300, 200), long_cases},
      {"white 300 x 200", white, long_cases},
  };
  for (Picture& p : pictures) {
    const TestPicture& picture = p.picture;
    const InputPlanes planes = test::planes_of(p.picture);
    const auto pixel_sums = [&](int row, int column, int rows, int columns) {
      BlockSums s;
      for (int y = row; y < row + rows; ++y)
        for (int x = column; x < column + columns; ++x) {
          s.sum += picture.at(x, y);
          s.sum_squares += 1.0 * picture.at(x, y) * picture.at(x, y);
        }
      return s;
    };
    const auto mean = [&](int y, int x) {
      return 0.25 * (picture.at(x, y) + picture.at(x + 1, y) + picture.at(x, y + 1) +
                     picture.at(x + 1, y + 1));
    };
    for (const Case c : p.cases) {
      SCOPED_TRACE(testing::Message() << p.name << ": " << c.row << ", " << c.column << ", "
                                      << c.rows << ", " << c.columns);
      const BlockSums plane = plane_block_sums(planes, c.row, c.column, c.rows, c.columns);
      const BlockSums exact = pixel_sums(c.row, c.column, c.rows, c.columns);
      EXPECT_EQ(plane.sum, exact.sum);
      EXPECT_EQ(plane.sum_squares, exact.sum_squares);

      // At half resolution: the 2x2 means of the block's parity; an odd count
      // loses the last row or column.
      double sum = 0.0, squares = 0.0;
      for (int y = c.row; y + 1 < c.row + c.rows; y += 2)
        for (int x = c.column; x + 1 < c.column + c.columns; x += 2) {
          sum += mean(y, x);
          squares += mean(y, x) * mean(y, x);
        }
      const BlockSums half = half_block_sums(planes, c.row, c.column, c.rows, c.columns);
      EXPECT_EQ(half.sum, sum);
      EXPECT_EQ(half.sum_squares, squares);
      if (c.rows % 2 == 0 && c.columns % 2 == 0) {
        EXPECT_EQ(half.sum * 4.0, plane.sum);
      }
    }
  }

  TestPicture small = patterned(37, 35);
  const InputPlanes planes = test::planes_of(small);
  const auto mean = [&](int y, int x) {
    return 0.25 *
           (small.at(x, y) + small.at(x + 1, y) + small.at(x, y + 1) + small.at(x + 1, y + 1));
  };
  // Side 2 is one sample; side 1 none at all.
  const BlockSums two = half_block_sums(planes, 7, 9, 2, 2);
  EXPECT_EQ(two.sum, mean(7, 9));
  EXPECT_EQ(two.sum_squares, mean(7, 9) * mean(7, 9));
  const BlockSums one = half_block_sums(planes, 7, 9, 1, 1);
  EXPECT_EQ(one.sum, 0.0);
  EXPECT_EQ(one.sum_squares, 0.0);
}

}  // namespace
}  // namespace qln
