// The format-2 header's flags: the known bits round-trip through the header,
// the filter's rewrite changes only its own bit, and any other bit is refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stream/stream2_codes.h"
#include "stream/stream2_format.h"

namespace qln::test {
namespace {

// Every field but the flags is fixed and inside the header's limits, so a read that fails or
// differs can be put down to the flags a test passes in.
Stream2Header small_header(int flags) {
  Stream2Header h;
  h.width = 40;
  h.height = 24;
  h.top_log2 = 4;
  h.min_log2 = 1;
  h.dc_step = 6;
  h.scale_bits = 3;
  h.filter = 2;
  h.flags = flags;
  return h;
}

// The three payload bytes are arbitrary: the stream is only read as header and payload, never
// parsed into a partition.
TEST(Stream2Flags, KnownFlagsRoundTripAndTheFilterRewriteKeepsTheOtherBits) {
  const std::vector<std::uint8_t> payload = {0x12, 0x34, 0x56};
  const int steps_and_wide = kStream2MeanStepsBySize | kStream2WideFilter;
  // (flags written, wide filter asked of the rewrite, flags read after it)
  const struct {
    int flags;
    bool wide;
    // The written flags with the wide-filter bit replaced by `wide`: asking for false clears a bit
    // already set, and does not merely leave it alone.
    int rewritten;
  } cases[] = {
      {0, false, 0},
      {0, true, kStream2WideFilter},
      {kStream2MeanStepsBySize, false, kStream2MeanStepsBySize},
      {kStream2MeanStepsBySize, true, steps_and_wide},
      {steps_and_wide, false, kStream2MeanStepsBySize},
      {kStream2Residual, true, kStream2Residual | kStream2WideFilter},
      {kStream2WideFilter, false, 0},
      {kStream2Gradients, true, kStream2Gradients | kStream2WideFilter},
      {kStream2KnownFlags, false, kStream2MeanStepsBySize | kStream2Residual | kStream2Gradients},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    std::vector<std::uint8_t> stream = assemble_stream2(small_header(c.flags), payload);
    Stream2Header read;
    const std::uint8_t* read_payload = nullptr;
    ASSERT_TRUE(read_stream2(stream.data(), stream.size(), &read, &read_payload).ok());
    EXPECT_EQ(read.flags, c.flags);
    // Pins the flags to byte 17 of the stream; the round trip alone would also pass if writer and
    // reader agreed on another place.
    EXPECT_EQ(stream[17], c.flags);

    // 9 differs from the 2 in small_header, so the filter read back below shows that the rewrite
    // took effect.
    set_stream2_filter(&stream, 9, c.wide);
    ASSERT_TRUE(read_stream2(stream.data(), stream.size(), &read, &read_payload).ok());
    EXPECT_EQ(read.flags, c.rewritten);
    EXPECT_EQ(read.filter, 9);
  }
}

TEST(Stream2Flags, UnknownBitsAreRefusedBeforeThePayload) {
  // Each value has a bit above the low four; 0x1F and 0xFF also set all four of those, so known
  // bits beside an unknown one must not hide it.
  for (const int flags : {0x10, 0x80, 0x1F, 0x18, 0xFF}) {
    SCOPED_TRACE(flags);
    Stream2Header h = small_header(0);
    std::vector<std::uint8_t> stream = assemble_stream2(h, {0x00});
    // Written after assembly, so the checksum at the end is still the one for flags 0; the header
    // read must name the flags as the fault regardless.
    stream[17] = static_cast<std::uint8_t>(flags);
    Stream2Header read;
    const Status header_only = read_stream2_header(stream.data(), stream.size(), &read);
    EXPECT_EQ(header_only.fault.kind, StreamFault::Kind::kUnknownFlags);
  }
}

// The expected steps fit factors of 20, 13, 8, 5 and 3 eighths, rounded half up and at least 1.
// With dc_step 7, group 0 has 17.5, so 18, and group 3 has 4.375, so 4; with dc_step 1, group 4
// has 0.375, which is raised to 1.
TEST(Stream2Flags, MeanStepsBySizeScaleTheHeadersStepByGroup) {
  // (dc_step, the steps of leaf groups 0..4 with the flag set)
  const struct {
    int dc_step;
    int steps[kLeafGroups];
  } cases[] = {
      {1, {3, 2, 1, 1, 1}},   {2, {5, 3, 2, 1, 1}},         {4, {10, 7, 4, 3, 2}},
      {7, {18, 11, 7, 4, 3}}, {64, {160, 104, 64, 40, 24}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dc_step);
    Stream2Header h = small_header(kStream2MeanStepsBySize);
    h.dc_step = c.dc_step;
    Stream2Header plain = h;
    // Another flag is set here instead of none, to show that only the by-size bit turns the
    // scaling on.
    plain.flags = kStream2WideFilter;
    for (int g = 0; g < kLeafGroups; ++g) {
      EXPECT_EQ(leaf_mean_step(h, g), c.steps[g]) << "group " << g;
      EXPECT_EQ(leaf_mean_step(plain, g), c.dc_step) << "group " << g;
    }
  }
}

}  // namespace
}  // namespace qln::test
