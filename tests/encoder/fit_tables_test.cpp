// The fast search's quantised fit against quantised_fit: the same codes and
// the same doubles, bit for bit, for square ranges and others, at the
// stream's coefficient coding and at others.
#include "encoder/fast/fit_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "encoder/range_comparison.h"

namespace qln::fast {
namespace {

bool same_double(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(FitTables, EveryFitIsQuantisedFitsDoubleForDouble) {
  struct Coding {
    int scale_bits, offset_bits;
    double limit;
    int only_positive;
  };
  // The stream's coding, a limit whose double is not a power of two, a
  // power of two other than 2, and wider and narrower codes.
  const Coding codings[] = {{5, 7, 1.0, 0}, {5, 7, 1.0, 1}, {5, 7, 0.75, 0},
                            {6, 8, 2.0, 0}, {3, 4, 1.5, 1}, {8, 10, 1.0, 0}};
  // Square ranges (powers of two) and other counts.
  const int counts[] = {1, 4, 16, 64, 256, 1024, 4096, 16384, 3, 12, 100, 1000};
  std::mt19937 random(71);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (const Coding& coding : codings) {
    EncoderSettings settings;
    settings.scale_bits = coding.scale_bits;
    settings.offset_bits = coding.offset_bits;
    settings.scale_limit = coding.limit;
    settings.only_positive = coding.only_positive;
    const FitTables tables(settings);
    for (const int n : counts) {
      for (int draw = 0; draw < 400; ++draw) {
        // Integer pixel sums, quarter and sixteenth domain sums as the
        // search has them; every fourth draw a flat domain or a domain that
        // is the range scaled, where the scale clamps or the fit is exact.
        const double range_sum = std::floor(unit(random) * 255.0 * n);
        const double range_squares = std::floor(range_sum * 255.0 * unit(random) + range_sum);
        double domain_sum = std::floor(unit(random) * 1020.0 * n) * 0.25;
        double domain_squares = std::floor(domain_sum * 4.0 * 1020.0 * unit(random)) * 0.0625;
        double product = std::floor(unit(random) * range_sum * 1020.0) * 0.25;
        if (draw % 4 == 1) {
          domain_squares = domain_sum * domain_sum / n;
        } else if (draw % 4 == 2) {
          domain_sum = range_sum * 0.5;
          domain_squares = range_squares * 0.25;
          product = range_squares * 0.5;
        }
        const Comparison expected = quantised_fit(n, range_sum, range_squares, domain_sum,
                                                  domain_squares, product, settings);
        const Comparison got =
            tables.fit(n, range_sum, range_squares, domain_sum, domain_squares, product);
        ASSERT_EQ(got.scale_code, expected.scale_code) << n << " pixels, draw " << draw;
        ASSERT_EQ(got.offset_code, expected.offset_code) << n << " pixels, draw " << draw;
        ASSERT_TRUE(same_double(got.numerator, expected.numerator))
            << n << " pixels, draw " << draw;
        ASSERT_TRUE(same_double(got.error, expected.error)) << n << " pixels, draw " << draw;
      }
    }
  }
}

}  // namespace
}  // namespace qln::fast
