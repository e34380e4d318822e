// Range-domain comparison: the pairing of range pixels with domain samples
// under every orientation, the worked fits, and the quantisation limits.
#include "encoder/range_comparison.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "encoder_test_support.h"

namespace qln {
namespace {

using test::paired;

using test::TestPicture;

// Decimated domain samples held as the half images hold them: column X is a
// line, lines `stride` values apart, so a stride above the side checks that
// nothing reads across a line's end.
class DomainBlock {
 public:
  DomainBlock(int side, int stride) : side_(side), stride_(stride), values_(static_cast<std::size_t>(stride) * side, -1000.0) {}
  double& at(int y, int x) { return values_[static_cast<std::size_t>(x) * stride_ + y]; }
  DomainSamples samples() const {
    DomainSamples d;
    d.first_line = values_.data();
    d.line_stride = stride_;
    for (int x = 0; x < side_; ++x)
      for (int y = 0; y < side_; ++y) {
        const double v = values_[static_cast<std::size_t>(x) * stride_ + y];
        d.sum += v;
        d.sum_squares += v * v;
      }
    return d;
  }

 private:
  int side_;
  int stride_;
  std::vector<double> values_;
};

// A range square placed away from the picture's corner, loaded the way the
// search loads it.
struct PlacedRange {
  static constexpr int kRow = 3;
  static constexpr int kColumn = 5;

  template <class Pixel>
  PlacedRange(int side, Pixel pixel) : picture(side + 9, side + 7, 211), buffer(side) {
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x)
        picture.at(kColumn + x, kRow + y) = static_cast<std::uint8_t>(pixel(y, x));
    planes = test::planes_of(picture);
    const BlockSums sums = plane_block_sums(planes, kRow, kColumn, side, side);
    range = buffer.load(planes, kRow, kColumn, side, sums.sum, sums.sum_squares);
  }

  TestPicture picture;
  InputPlanes planes;
  RangeBuffer buffer;
  RangeSamples range;
};

TEST(RangeComparison, EveryOrientationPairsPixelsAsItsCodeSays) {
  // Distinct values everywhere, so any wrong pairing changes the product.
  for (const int side : {1, 2, 3, 4, 5, 7, 8, 16, 32}) {
    SCOPED_TRACE(side);
    const PlacedRange placed(side, [side](int y, int x) { return (7 * y + 3 * x * side + 11) % 251; });
    DomainBlock domain(side, side + 3);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) domain.at(y, x) = 0.25 * ((13 * x + 5 * y * side + 1) % 1021);
    const DomainSamples samples = domain.samples();
    const int m = side - 1;
    for (int t = 0; t < 8; ++t) {
      double expected = 0.0;
      for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
          const auto [dy, dx] = paired(t, y, x, m);
          expected += placed.picture.at(PlacedRange::kColumn + x, PlacedRange::kRow + y) *
                      domain.at(dy, dx);
        }
      EXPECT_EQ(range_domain_product(placed.range, samples, t), expected) << "t " << t;
    }
  }
}

struct FitCase {
  const char* name;
  int domain[2][2];  // decimated samples, [Y][X]
  int range[2][2];   // pixels, [y][x]
  int t;
  int scale_code, offset_code;
  double error;
};

TEST(RangeComparison, FitsOfTwoByTwoBlocks) {
  const FitCase cases[] = {
      // range = 0.5 * domain + 10: all the error comes from the offset's step.
      {"half the domain plus ten", {{0, 8}, {8, 16}}, {{10, 14}, {14, 18}}, 0, 24, 46, 1.0433},
      {"same fit through a half turn", {{16, 8}, {8, 0}}, {{10, 14}, {14, 18}}, 2, 24, 46, 1.0433},
      // A flat domain has no scale: the range mean alone.
      {"flat domain", {{5, 5}, {5, 5}}, {{10, 14}, {14, 18}}, 0, 16, 7, 2.8290},
      // Scale 1 has no code; 0.9375 is the largest.
      {"range equal to domain", {{0, 8}, {8, 16}}, {{0, 8}, {8, 16}}, 0, 31, 62, 1.6712},
  };
  EncoderSettings settings;
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PlacedRange placed(2, [&](int y, int x) { return c.range[y][x]; });
    DomainBlock domain(2, 2);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 2; ++x) domain.at(y, x) = c.domain[y][x];
    const Comparison got = compare_range_domain(placed.range, domain.samples(), c.t, settings);
    EXPECT_EQ(got.scale_code, c.scale_code);
    EXPECT_EQ(got.offset_code, c.offset_code);
    EXPECT_NEAR(got.error, c.error, 5e-5);
  }
}

TEST(RangeComparison, ScaleAndOffsetCodesAreRoundedAndClamped) {
  // n = 4 with domain sums D1 = 32, D2 = 384 (den 512): the least-squares
  // scale is (4 P - 32 R1) / 512, so the product P picks the scale.
  struct Case {
    const char* name;
    double range_sum, product;
    int only_positive;
    int scale_code, offset_code;
  };
  const Case cases[] = {
      {"scale 0 is the zero code", 56, 448, 0, 16, 7},
      {"scale -0.96875 rounds up to code 1", 56, 324, 0, 1, 6},
      {"just below -0.96875 gives code 0", 56, 323.9, 0, 0, 5},
      {"scale -3 is clamped to code 0", 56, 64, 0, 0, 5},
      {"scale 0.90625 rounds up to code 31", 56, 564, 0, 31, 63},
      {"just below 0.90625 gives code 30", 56, 563.9, 0, 30, 61},
      {"scale 3 is clamped to code 31", 56, 832, 0, 31, 63},
      {"scale -0.5 gives code 8", 56, 384, 0, 8, 6},
      {"scale -0.5 with only positive scales is 0", 56, 384, 1, 16, 7},
      // Sums no picture has, to reach the offset's clamps (scale 0).
      {"offset below 0 is clamped to 0", -40, -320, 0, 16, 0},
      {"offset above the span is clamped to 127", 1200, 9600, 0, 16, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderSettings settings;
    settings.only_positive = c.only_positive;
    const Comparison got = quantised_fit(4, c.range_sum, 1000.0, 32.0, 384.0, c.product, settings);
    EXPECT_EQ(got.scale_code, c.scale_code);
    EXPECT_EQ(got.offset_code, c.offset_code);
  }
}

TEST(RangeComparison, OnePixelRangeGetsTheNearestOffsetOfItsValue) {
  // One pixel against one decimated sample: no scale can be fitted, and the
  // error is what the offset's quantisation leaves, at most half a step.
  EncoderSettings settings;
  DomainBlock domain(1, 1);
  domain.at(0, 0) = 77.25;
  for (int v = 0; v <= 255; ++v) {
    SCOPED_TRACE(v);
    const PlacedRange placed(1, [v](int, int) { return v; });
    const Comparison got = compare_range_domain(placed.range, domain.samples(), 0, settings);
    const int nearest = static_cast<int>(127.0 * v / 255.0 + 0.5);
    ASSERT_EQ(got.scale_code, 16);
    ASSERT_EQ(got.offset_code, nearest);
    ASSERT_NEAR(got.error, std::fabs(v - nearest * 255.0 / 127.0), 1e-9);
    ASSERT_LE(got.error, 255.0 / 254.0 + 1e-12);
  }
}

}  // namespace
}  // namespace qln
