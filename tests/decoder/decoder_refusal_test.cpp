// Damaged and hostile files: each refused with a reason, the picture untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decoder/decompress_image.h"
#include "decoder_test_support.h"
#include "library/reasons.h"

namespace qln {
namespace {

using test::make_header;
using test::StreamBuilder;

const char kRefusal[] = "This file is not a valid compressed picture: ";
const char kReading[] = "\nReading transformations.....";

std::vector<std::uint8_t> header_only(const StreamHeader& header) {
  StreamBuilder builder(header);
  // Enough flat records that only the header can be at fault.
  for (int i = 0; i < 300; ++i) builder.split(false).flat(64);
  return builder.bytes();
}

// 16 x 16, depth 1 only: four records, 96 bits when complete.
std::vector<std::uint8_t> sixteen_square() {
  StreamBuilder builder(make_header(16, 16, 1, 1));
  builder.block(24, 64, 1, 0, 0).block(0, 127, 2, 0, 0).flat(64).block(31, 0, 5, 0, 0);
  return builder.bytes();
}

std::vector<std::uint8_t> without_last(std::vector<std::uint8_t> bytes, std::size_t count) {
  bytes.resize(bytes.size() - count);
  return bytes;
}

// 48 rows, 32 columns, depth 1, step 1 fixed: 17 x 1 domain positions in 5 bits.
std::vector<std::uint8_t> index_stream(std::uint32_t first_index) {
  StreamBuilder builder(make_header(48, 32, 1, 1, 1, 0, 2));
  builder.block(20, 5, 0, first_index, 5);
  for (int i = 1; i < 6; ++i) builder.block(20, 5, 0, 3, 5);
  return builder.bytes();
}

// 68 rows, 64 columns, depths 1..3: four 32-ranges, then sixteen squares of 4
// at depth 4; the first of those gets `deep_scale`.
std::vector<std::uint8_t> deep_stream(int deep_scale) {
  StreamBuilder builder(make_header(68, 64, 1, 3));
  for (int i = 0; i < 4; ++i) builder.split(false).flat(10);
  builder.put(5, static_cast<std::uint32_t>(deep_scale)).put(7, 3);
  for (int i = 1; i < 16; ++i) builder.flat(3);
  return builder.bytes();
}

// 2 x 2, depths 1..2: four one-pixel squares, each with a flag; the first
// flag is `first_split`.
std::vector<std::uint8_t> one_pixel_stream(bool first_split) {
  StreamBuilder builder(make_header(2, 2, 1, 2));
  builder.split(first_split);
  if (first_split) {
    for (int i = 0; i < 4; ++i) builder.flat(1);
  } else {
    builder.flat(1);
  }
  for (int i = 1; i < 4; ++i) builder.split(false).flat(1);
  return builder.bytes();
}

using Kind = StreamFault::Kind;

struct RefusalCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  Kind fault;                // the refusal's fault
  const char* reason_part;   // must appear in the warning as the library words it
  bool reading_started;      // whether the reading line was already out
};

TEST(DecoderRefusal, DamagedFileIsRefusedAndThePictureKept) {
  const std::vector<RefusalCase> cases = {
      {"empty file", {}, Kind::kEndsInHeader, "ends inside its header", false},
      {"header cut short",
       {0x26, 0x80, 0x01},
       Kind::kEndsInHeader,
       "ends inside its header",
       false},
      {"minimum depth 0", header_only(make_header(64, 64, 0, 6)), Kind::kMinDepthZero,
       "minimum depth", false},
      {"minimum above maximum", header_only(make_header(64, 64, 5, 4)), Kind::kMinDepthAboveMax,
       "minimum depth 5", false},
      {"maximum depth below the last pixel", header_only(make_header(64, 64, 4, 8)),
       Kind::kMaxDepthTooDeep, "maximum depth 8", false},
      {"minimum depth below the last pixel", header_only(make_header(8, 64, 4, 4)),
       Kind::kMinDepthTooDeep, "minimum depth 4", false},
      {"height 0", header_only(make_header(0, 64)), Kind::kPictureSize, "picture size 64 x 0",
       false},
      {"width 0", header_only(make_header(64, 0)), Kind::kPictureSize, "picture size 0 x 64",
       false},
      {"domain step 0", header_only(make_header(64, 64, 4, 6, 0)), Kind::kDomainStepZero,
       "domain step", false},
      {"step divided down to 0", header_only(make_header(64, 64, 4, 6, 15)), Kind::kGridStepZero,
       "domain step", false},
      {"domain index past the grid", index_stream(17), Kind::kDomainPastGrid,
       "names domain 17 of only 17", true},
      {"domain index at the top of its field", index_stream(31), Kind::kDomainPastGrid, "domain 31",
       true},
      {"file ends inside the last record", without_last(sixteen_square(), 1),
       Kind::kEndsBeforeLastBlock, "ends before", true},
      {"file ends right after the header", StreamBuilder(make_header(256, 256)).bytes(),
       Kind::kEndsBeforeLastBlock, "ends before", true},
      {"non-flat square deeper than max_depth", deep_stream(17), Kind::kDeepBlockNotFlat,
       "the 4-pixel block at row 64, column 0 is not flat", true},
      {"split of a one-pixel range", one_pixel_stream(true), Kind::kOnePixelSplit,
       "block at row 0, column 0 is split", true},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempFile file("damaged.qln", c.bytes);
    test::TestPicture picture(40, 30);
    picture.fill_pattern();
    const test::TestPicture before = picture;
    const test::WarningRecorder warnings;
    testing::internal::CaptureStdout();
    const bool decoded = test::decompress_file(picture.rows(), file.path());
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(decoded);
    ASSERT_EQ(warnings.shown().size(), 1u);
    const Status& refusal = warnings.shown()[0];
    EXPECT_EQ(refusal.code, StatusCode::kInvalidStream);
    EXPECT_EQ(refusal.fault.kind, c.fault);
    const std::string text = warning_reason(refusal, CodecCall::kDecode);
    EXPECT_EQ(text.rfind(kRefusal, 0), 0u) << text;
    EXPECT_NE(text.find(c.reason_part), std::string::npos) << text;
    EXPECT_EQ(lines, c.reading_started ? kReading : "");
    EXPECT_EQ(picture.pixels(), before.pixels());
  }
}

TEST(DecoderRefusal, IntactNeighboursOfTheDamagedFilesDecode) {
  // Each damaged file above differs from one of these in one field or in its
  // length; these must decode, or the refusals prove nothing.
  const std::vector<std::pair<const char*, std::vector<std::uint8_t>>> cases = {
      {"last position of the grid", index_stream(16)},
      {"complete file", sixteen_square()},
      {"flat square deeper than max_depth", deep_stream(16)},
      {"one-pixel range as a leaf", one_pixel_stream(false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    test::TestPicture picture(4, 4);
    const test::WarningRecorder warnings;
    testing::internal::CaptureStdout();
    const bool decoded = decompress_buffer(picture.rows(), c.second.data(), c.second.size());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(decoded);
    EXPECT_TRUE(warnings.shown().empty());
  }
}

TEST(DecoderRefusal, HugePictureWithFewBytesIsRefusedWithoutDecoding) {
  // 4095 x 4095 with one-pixel ranges would need millions of records; the
  // file holds a handful, so it must end in refusal, not in a long decode.
  StreamBuilder builder(make_header(4095, 4095, 11, 11));
  for (int i = 0; i < 10; ++i) builder.flat(64);
  const std::vector<std::uint8_t> bytes = builder.bytes();
  test::TestPicture picture(16, 16);
  const test::WarningRecorder warnings;
  testing::internal::CaptureStdout();
  const bool decoded = decompress_buffer(picture.rows(), bytes.data(), bytes.size());
  const std::string lines = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(decoded);
  ASSERT_EQ(warnings.shown().size(), 1u);
  EXPECT_EQ(warnings.shown()[0].fault.kind, Kind::kEndsBeforeLastBlock);
  EXPECT_EQ(lines, kReading);
}

}  // namespace
}  // namespace qln
