// Orientation codes and their algebra: how each code pairs pixels, combining
// a range's and a domain's orientation, and what negating a block does to
// orientation and subclass.
#include <gtest/gtest.h>

#include <array>
#include <utility>

#include "encoder/search_tables.h"
#include "encoder_test_support.h"
#include "kernels/orientation.h"

namespace qln {
namespace {

constexpr int kSide = 5;
using Block = std::array<std::array<int, kSide>, kSide>;  // [y][x]

// The block seen under orientation t: pixel (y, x) comes from its paired position.
Block oriented(const Block& b, int t) {
  Block out{};
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      const std::pair<int, int> from = test::paired(t, y, x, kSide - 1);
      out[y][x] = b[from.first][from.second];
    }
  return out;
}

// The one table every search and both decoders place pixels by: each code
// pairs as written out above, on odd and even sides, and range_position
// undoes domain_position.
TEST(OrientationTable, PairsPixelsAsTheCodesDefineBothWays) {
  for (const int side : {1, 2, 5, 8}) {
    const int m = side - 1;
    for (int t = 0; t < 8; ++t) {
      const Orientation o = orientation_of(t);
      for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
          SCOPED_TRACE(testing::Message()
                       << "side " << side << " code " << t << " at " << y << ", " << x);
          const PixelPosition sample = domain_position(o, y, x, m);
          EXPECT_EQ(std::make_pair(sample.row, sample.column), test::paired(t, y, x, m));
          const PixelPosition pixel = range_position(o, sample.row, sample.column, m);
          EXPECT_EQ(std::make_pair(pixel.row, pixel.column), std::make_pair(y, x));
        }
    }
  }
}

TEST(CombineOrientation, TableOfAllPairs) {
  // Rows: the range's orientation h; columns: the domain's orientation l.
  const int expected[8][8] = {
      {0, 1, 2, 3, 4, 5, 6, 7}, {3, 0, 1, 2, 5, 6, 7, 4}, {2, 3, 0, 1, 6, 7, 4, 5},
      {1, 2, 3, 0, 7, 4, 5, 6}, {4, 5, 6, 7, 0, 1, 2, 3}, {5, 6, 7, 4, 3, 0, 1, 2},
      {6, 7, 4, 5, 2, 3, 0, 1}, {7, 4, 5, 6, 1, 2, 3, 0},
  };
  for (int h = 0; h < 8; ++h)
    for (int l = 0; l < 8; ++l) EXPECT_EQ(combine_orientation(h, l), expected[h][l]) << h << ", " << l;
}

TEST(CombineOrientation, AlignsTheDomainsCanonicalFormWithTheRanges) {
  // A domain D whose orientation l brings it to canonical form C, and a range
  // R whose orientation h brings it to the same C: D seen under
  // t = combine_orientation(h, l) must be R, i.e. (D under t) under h = D under l.
  Block domain{};
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) domain[y][x] = y * kSide + x;  // every pixel distinct
  for (int h = 0; h < 8; ++h)
    for (int l = 0; l < 8; ++l) {
      const int t = combine_orientation(h, l);
      EXPECT_EQ(oriented(oriented(domain, t), h), oriented(domain, l)) << h << ", " << l;
    }
}

TEST(NegationTables, EachRowIsItsOwnInverseAndAPermutation) {
  for (const int class_id : {0, 1, 2}) {
    SCOPED_TRACE(class_id);
    std::array<bool, 8> orientation_seen{};
    for (int o = 0; o < 8; ++o) {
      const int n = negated_orientation(class_id, o);
      ASSERT_GE(n, 0);
      ASSERT_LT(n, 8);
      orientation_seen[static_cast<std::size_t>(n)] = true;
      EXPECT_EQ(negated_orientation(class_id, n), o);
    }
    for (const bool seen : orientation_seen) EXPECT_TRUE(seen);

    std::array<bool, kSubclassCount> subclass_seen{};
    for (int s = 0; s < kSubclassCount; ++s) {
      const int n = negated_subclass(class_id, s);
      ASSERT_GE(n, 0);
      ASSERT_LT(n, kSubclassCount);
      subclass_seen[static_cast<std::size_t>(n)] = true;
      EXPECT_EQ(negated_subclass(class_id, n), s);
    }
    for (const bool seen : subclass_seen) EXPECT_TRUE(seen);
  }
}

}  // namespace
}  // namespace qln
