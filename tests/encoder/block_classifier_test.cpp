// Block classifier: the worked block and its mirror and negative, empty
// quadrants, ties, and what orientations and negation do to random blocks.
#include "encoder/block_classifier.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <tuple>

#include "encoder/search_tables.h"
#include "encoder_test_support.h"

namespace qln {
namespace {

using test::paired;

using test::TestPicture;

constexpr int kSide = 8;
using Block = std::array<std::array<int, kSide>, kSide>;  // [y][x]
using Block4 = std::array<std::array<int, 4>, 4>;

struct Classified {
  BlockClass block_class;
  double sum;
  double sum_squares;
};

template <class Pixel>
Classified classify_pixels(int side, Pixel pixel) {
  TestPicture picture(side, side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) picture.at(x, y) = static_cast<std::uint8_t>(pixel(y, x));
  const InputPlanes planes = test::planes_of(picture);
  Classified c{};
  c.block_class = classify_block(planes, 0, 0, side, side, SampleLevel::kPixels, &c.sum,
                                 &c.sum_squares);
  return c;
}

struct WorkedCase {
  const char* name;
  int rows[4][4];
  int class_id, subclass_id, orientation;
  double sum, sum_squares;
};

TEST(BlockClassifier, WorkedBlockItsMirrorAndItsNegative) {
  const WorkedCase cases[] = {
      {"worked", {{1, 2, 8, 12}, {3, 4, 10, 11}, {5, 6, 8, 8}, {7, 10, 8, 9}}, 1, 10, 1, 112, 942},
      {"mirrored", {{12, 8, 2, 1}, {11, 10, 4, 3}, {8, 8, 6, 5}, {9, 8, 10, 7}}, 1, 10, 4, 112, 942},
      {"negated",
       {{254, 253, 247, 243}, {252, 251, 245, 244}, {250, 249, 247, 247}, {248, 245, 247, 246}},
       1, 13, 4, 16 * 255 - 112, 16 * 255 * 255 - 2 * 255 * 112 + 942},
  };
  for (const WorkedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Classified got = classify_pixels(4, [&](int y, int x) { return c.rows[y][x]; });
    EXPECT_EQ(got.block_class.class_id, c.class_id);
    EXPECT_EQ(got.block_class.subclass_id, c.subclass_id);
    EXPECT_EQ(got.block_class.orientation, c.orientation);
    EXPECT_EQ(got.sum, c.sum);
    EXPECT_EQ(got.sum_squares, c.sum_squares);
  }
}

TEST(BlockClassifier, FlatAndEmptyQuadrantBlocksAreClassOneInPlace) {
  // Flat block; then blocks whose quadrants hold no sample: side 1 at pixel
  // level, side 2 read from the half images.
  const Classified flat = classify_pixels(8, [](int, int) { return 77; });
  EXPECT_EQ(flat.block_class.class_id, 1);
  EXPECT_EQ(flat.block_class.subclass_id, 0);
  EXPECT_EQ(flat.block_class.orientation, 0);

  TestPicture picture(4, 4);
  const int values[4][4] = {{9, 3, 200, 1}, {7, 5, 0, 255}, {1, 2, 3, 4}, {5, 6, 7, 8}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) picture.at(x, y) = static_cast<std::uint8_t>(values[y][x]);
  const InputPlanes planes = test::planes_of(picture);

  double sum = -1, squares = -1;
  BlockClass one = classify_block(planes, 1, 3, 1, 1, SampleLevel::kPixels, &sum, &squares);
  EXPECT_EQ(one.class_id, 1);
  EXPECT_EQ(one.subclass_id, 0);
  EXPECT_EQ(one.orientation, 0);
  EXPECT_EQ(sum, 255.0);
  EXPECT_EQ(squares, 255.0 * 255.0);

  // The 2x2 group at rows 1-2, columns 1-2 (odd, odd): mean (5 + 0 + 2 + 3) / 4.
  BlockClass two = classify_block(planes, 1, 1, 2, 2, SampleLevel::kHalfImages, &sum, &squares);
  EXPECT_EQ(two.class_id, 1);
  EXPECT_EQ(two.subclass_id, 0);
  EXPECT_EQ(two.orientation, 0);
  EXPECT_EQ(sum, 2.5);
  EXPECT_EQ(squares, 6.25);
}

TEST(BlockClassifier, EqualSumsAndSpreadsRankInQuadrantOrder) {
  struct TieCase {
    const char* name;
    int quadrant_values[4][4];  // quadrant q (clockwise from top left), its 2x2 pixels
    int class_id, subclass_id, orientation;
  };
  const TieCase cases[] = {
      // Equal sums, equal spreads: quadrant order throughout.
      {"all equal", {{1, 3, 3, 1}, {1, 3, 3, 1}, {1, 3, 3, 1}, {1, 3, 3, 1}}, 1, 0, 0},
      // Quadrants 1 and 3 tie for brightest: 1 wins, 3 ranks second; of the
      // dark pair 0 ranks third, so the darkest (2) is 1's clockwise neighbour.
      {"bright tie", {{0, 0, 0, 0}, {9, 9, 9, 9}, {0, 0, 0, 0}, {9, 9, 9, 9}}, 0, 7, 5},
      // One bright quadrant, the other three tie: 1, 2, 3 keep their order.
      {"dark tie", {{9, 9, 9, 9}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, 1, 0, 0},
      // Equal sums, spreads rising clockwise: the sort sees 3, 2, 1, 0.
      {"spread order", {{4, 4, 4, 4}, {3, 5, 4, 4}, {2, 6, 4, 4}, {0, 8, 4, 4}}, 1, 23, 0},
  };
  for (const TieCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int quadrant_top[4] = {0, 0, 2, 2};
    const int quadrant_left[4] = {0, 2, 2, 0};
    const Classified got = classify_pixels(4, [&](int y, int x) {
      for (int q = 0; q < 4; ++q) {
        const int dy = y - quadrant_top[q];
        const int dx = x - quadrant_left[q];
        if (dy >= 0 && dy < 2 && dx >= 0 && dx < 2) return c.quadrant_values[q][dy * 2 + dx];
      }
      return -1;
    });
    EXPECT_EQ(got.block_class.class_id, c.class_id);
    EXPECT_EQ(got.block_class.subclass_id, c.subclass_id);
    EXPECT_EQ(got.block_class.orientation, c.orientation);
  }
}

// Random blocks whose quadrant sums differ and whose spreads differ.
std::vector<Block> blocks_without_ties(int wanted, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> level(0, 255);
  std::vector<Block> blocks;
  while (static_cast<int>(blocks.size()) < wanted) {
    Block b;
    for (auto& row : b)
      for (int& v : row) v = level(random);
    long long sums[4] = {}, spreads[4] = {};
    const int top[4] = {0, 0, 4, 4}, left[4] = {0, 4, 4, 0};
    for (int q = 0; q < 4; ++q) {
      long long s = 0, s2 = 0;
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
          const int v = b[top[q] + y][left[q] + x];
          s += v;
          s2 += v * v;
        }
      sums[q] = s;
      spreads[q] = 16 * s2 - s * s;  // 16 x the squared deviations
    }
    bool distinct = true;
    for (int i = 0; i < 4; ++i)
      for (int j = i + 1; j < 4; ++j)
        if (sums[i] == sums[j] || spreads[i] == spreads[j]) distinct = false;
    if (distinct) blocks.push_back(b);
  }
  return blocks;
}

Block oriented(const Block& b, int t) {
  Block out;
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const auto [py, px] = paired(t, y, x, kSide - 1);
      out[y][x] = b[py][px];
    }
  return out;
}

Classified classify(const Block& b) {
  return classify_pixels(kSide, [&](int y, int x) { return b[y][x]; });
}

TEST(BlockClassifier, OrientationBringsEveryBlockIntoOneCanonicalForm) {
  for (const Block& b : blocks_without_ties(200, 7)) {
    const BlockClass original = classify(b).block_class;
    const BlockClass canonical = classify(oriented(b, original.orientation)).block_class;
    ASSERT_EQ(canonical.class_id, original.class_id);
    ASSERT_EQ(canonical.subclass_id, original.subclass_id);
    ASSERT_EQ(canonical.orientation, 0);
    for (int t = 0; t < 8; ++t) {
      const BlockClass turned = classify(oriented(b, t)).block_class;
      ASSERT_EQ(turned.class_id, original.class_id) << "t " << t;
      ASSERT_EQ(turned.subclass_id, original.subclass_id) << "t " << t;
      ASSERT_EQ(combine_orientation(turned.orientation, original.orientation), t);
    }
  }
}

TEST(BlockClassifier, NegationMapsOrientationAndSubclassThroughTheirTables) {
  int seen_class[kClassCount] = {};
  for (const Block& b : blocks_without_ties(300, 11)) {
    const BlockClass original = classify(b).block_class;
    Block negative;
    for (int y = 0; y < kSide; ++y)
      for (int x = 0; x < kSide; ++x) negative[y][x] = 255 - b[y][x];
    const BlockClass got = classify(negative).block_class;
    ASSERT_EQ(got.class_id, original.class_id);
    ASSERT_EQ(got.orientation, negated_orientation(original.class_id, original.orientation));
    ASSERT_EQ(got.subclass_id, negated_subclass(original.class_id, original.subclass_id));
    ++seen_class[original.class_id];
  }
  // Both rows of the tables were exercised.
  EXPECT_GT(seen_class[0] + seen_class[1], 0);
  EXPECT_GT(seen_class[2], 0);
}

// A 4x4 block whose quadrant q has brightness rank level brightness[q] and
// spread level spread[q] (both permutations of 0..3): its 2x2 pixels are
// base - d, base + d, base, base, so the sum is 4 base and the spread 2 d^2.
Block4 block_of_orders(const std::array<int, 4>& brightness, const std::array<int, 4>& spread) {
  const int top[4] = {0, 0, 2, 2}, left[4] = {0, 2, 2, 0};
  Block4 b{};
  for (int q = 0; q < 4; ++q) {
    const int base = 40 + 60 * brightness[static_cast<std::size_t>(q)];
    const int d = 2 + 3 * spread[static_cast<std::size_t>(q)];
    b[top[q]][left[q]] = base - d;
    b[top[q]][left[q] + 1] = base + d;
    b[top[q] + 1][left[q]] = base;
    b[top[q] + 1][left[q] + 1] = base;
  }
  return b;
}

TEST(BlockClassifier, EveryOrderOfSumsAndSpreadsHasItsOwnResult) {
  // All 24 x 24 orders of distinct quadrant sums and spreads: each gives a
  // different (class, subclass, orientation), so every entry of the negation
  // tables and every orientation is reached below.
  std::array<int, 4> brightness = {0, 1, 2, 3};
  std::set<std::tuple<int, int, int>> results;
  do {
    std::array<int, 4> spread = {0, 1, 2, 3};
    do {
      const Block4 b = block_of_orders(brightness, spread);
      const BlockClass c = classify_pixels(4, [&](int y, int x) { return b[y][x]; }).block_class;
      results.insert({c.class_id, c.subclass_id, c.orientation});

      const BlockClass negative =
          classify_pixels(4, [&](int y, int x) { return 255 - b[y][x]; }).block_class;
      ASSERT_EQ(negative.class_id, c.class_id);
      ASSERT_EQ(negative.orientation, negated_orientation(c.class_id, c.orientation));
      ASSERT_EQ(negative.subclass_id, negated_subclass(c.class_id, c.subclass_id));

      for (int t = 0; t < 8; ++t) {
        const BlockClass turned =
            classify_pixels(4, [&](int y, int x) {
              const auto [py, px] = paired(t, y, x, 3);
              return b[py][px];
            }).block_class;
        ASSERT_EQ(turned.class_id, c.class_id) << "t " << t;
        ASSERT_EQ(turned.subclass_id, c.subclass_id) << "t " << t;
        ASSERT_EQ(combine_orientation(turned.orientation, c.orientation), t);
      }
    } while (std::next_permutation(spread.begin(), spread.end()));
  } while (std::next_permutation(brightness.begin(), brightness.end()));
  EXPECT_EQ(results.size(), 3u * kSubclassCount * 8u);
}

TEST(BlockClassifier, HalfImageLevelReadsTheAveragedSamples) {
  // A 16x16 picture whose 2x2 groups are constant: read at level 2 it is the
  // 8x8 block itself, with sums in half-resolution samples.
  for (const Block& b : blocks_without_ties(40, 3)) {
    TestPicture picture(2 * kSide, 2 * kSide);
    for (int y = 0; y < 2 * kSide; ++y)
      for (int x = 0; x < 2 * kSide; ++x) picture.at(x, y) = static_cast<std::uint8_t>(b[y / 2][x / 2]);
    const InputPlanes planes = test::planes_of(picture);
    double sum = 0, squares = 0;
    const BlockClass half =
        classify_block(planes, 0, 0, 2 * kSide, 2 * kSide, SampleLevel::kHalfImages, &sum, &squares);
    const Classified direct = classify(b);
    ASSERT_EQ(half.class_id, direct.block_class.class_id);
    ASSERT_EQ(half.subclass_id, direct.block_class.subclass_id);
    ASSERT_EQ(half.orientation, direct.block_class.orientation);
    ASSERT_EQ(sum, direct.sum);
    ASSERT_EQ(squares, direct.sum_squares);
  }
}

}  // namespace
}  // namespace qln
