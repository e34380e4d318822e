// The fast search's inner products in their portable, SSE2 and AVX2 versions
// against plain 64-bit sums, at the extremes of the values they are given.
#include "encoder/fast/sample_products.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qln::fast {
namespace {

std::int64_t plain_sum(const std::int16_t* a, const std::int16_t* b, int count) {
  std::int64_t total = 0;
  for (int i = count - 1; i >= 0; --i) total += std::int64_t{a[i]} * std::int64_t{b[i]};
  return total;
}

struct Values {
  const char* name;
  int low_a, high_a, low_b, high_b;  // drawn uniformly
};

std::vector<std::int16_t> draw(std::mt19937& random, std::size_t size, int low, int high) {
  std::uniform_int_distribution<int> value(low, high);
  std::vector<std::int16_t> out(size);
  for (std::int16_t& v : out) v = static_cast<std::int16_t>(value(random));
  return out;
}

// Range pixels by group sums: lengths of every range side and around the
// widening runs, where a 32-bit total of the brightest values (255 by 1020)
// would have wrapped, and vectors one value off their alignment.
TEST(SampleProducts, PixelsByGroupSumsAreExactInEveryVersion) {
  const Values values[] = {
      {"random", 0, 255, 0, 1020},
      {"brightest", 255, 255, 1020, 1020},
      {"bright domain, dark range", 0, 0, 1020, 1020},
  };
  const int lengths[] = {0,   1,    4,    15,    16,    17,    31,    32,    48,    64,    100,
                         256, 1024, 4096, 16368, 16384, 16400, 32768, 32784, 65536, 65552, 262144};
  std::mt19937 random(51);
  for (const Values& v : values) {
    for (const int length : lengths) {
      for (const int offset : {0, 1}) {
        SCOPED_TRACE(testing::Message()
                     << v.name << ", " << length << " values, offset " << offset);
        const std::size_t size = static_cast<std::size_t>(length + offset);
        const std::vector<std::int16_t> a = draw(random, size, v.low_a, v.high_a);
        const std::vector<std::int16_t> b = draw(random, size, v.low_b, v.high_b);
        const std::int16_t* first_a = a.data() + offset;
        const std::int16_t* first_b = b.data() + offset;
        const std::int64_t expected = plain_sum(first_a, first_b, length);
#if QLN_HAVE_SSE2
        EXPECT_EQ(dot_samples_sse2(first_a, first_b, length), expected);
#endif
#if QLN_SAMPLE_PRODUCTS_AVX2
        if (sample_products_avx2_enabled()) {
          EXPECT_EQ(dot_samples_avx2(first_a, first_b, length), expected);
        }
#endif
        EXPECT_EQ(dot_samples(first_a, first_b, length), expected);
        {
          const PortableKernelsOnly portable;
          EXPECT_EQ(dot_samples(first_a, first_b, length), expected);
        }
      }
    }
  }
}

#if QLN_HAVE_SSE2
// A centred range (n r - R1, up to 64 * 255 in size) against four
// consecutive domains of group sums, 16 and 64 values each: lane k of every
// version is the k-th plain product.
TEST(SampleProducts, FourCentredProductsAreTheirPlainSumsInEveryVersion) {
  const Values values[] = {
      {"random", -16320, 16320, 0, 1020},
      {"largest positive", 16320, 16320, 1020, 1020},
      {"largest negative", -16320, -16320, 1020, 1020},
  };
  std::mt19937 random(52);
  for (const Values& v : values) {
    for (const int n : {16, 64}) {
      for (const int offset : {0, 3}) {
        SCOPED_TRACE(testing::Message() << v.name << ", " << n << " values, offset " << offset);
        const std::vector<std::int16_t> range = draw(random, n + offset, v.low_a, v.high_a);
        const std::vector<std::int16_t> domains = draw(random, 4 * n + offset, v.low_b, v.high_b);
        const std::int16_t* a = range.data() + offset;
        const std::int16_t* b = domains.data() + offset;
        for (const bool wide : {false, true}) {
          if (wide && !sample_products_avx2_enabled()) continue;
          std::int32_t lanes[4];
          _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), four_products(wide, n, a, b));
          for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(lanes[k], plain_sum(a, b + k * n, n))
                << "candidate " << k << (wide ? ", AVX2" : ", SSE2");
          }
        }
      }
    }
  }
}
#endif

}  // namespace
}  // namespace qln::fast
