// The partition walk's arithmetic shortcuts against their plain forms: a mean by reciprocal and
// a leading-zero log.
#include "stream/stream2_codes.h"

#include <gtest/gtest.h>

namespace qln {
namespace {

TEST(Stream2Codes, RoundedMeansByReciprocalAreTheDivisionsForEveryCountAndSum) {
  // Every count of cells a mean takes and every sum of that many grey levels.
  for (int count = 1; count <= kMostMeanCells; ++count) {
    for (int sum = 0; sum <= 255 * count; ++sum) {
      ASSERT_EQ(rounded_mean(sum, count), (sum + count / 2) / count) << sum << " / " << count;
    }
  }
}

TEST(Stream2Codes, FloorLog2IsTheHighestSetBit) {
  EXPECT_EQ(floor_log2_of(0), -1);
  for (int bit = 0; bit < 32; ++bit) {
    const unsigned low = 1u << bit, high = bit == 31 ? 0xFFFFFFFFu : (2u << bit) - 1;
    EXPECT_EQ(floor_log2_of(low), bit);
    EXPECT_EQ(floor_log2_of(high), bit);
    if (bit > 1) {
      EXPECT_EQ(floor_log2_of(low + 1), bit);
    }
  }
}

}  // namespace
}  // namespace qln
