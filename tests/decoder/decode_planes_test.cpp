// decode_planes, the decoder's answer to the quality mode: the picture the
// decoder's entry point gives, the plane of the last iteration before the
// smoothing, nothing printed or shown, and refused streams left unread.
#include "decoder/decode_planes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decoder/decode_iterations.h"
#include "decoder/decompress_image.h"
#include "decoder/transform_reader.h"
#include "decoder_test_support.h"
#include "encoder/encode_stream.h"
#include "stream/bit_reader.h"

namespace qln {
namespace {

using test::make_header;
using test::StreamBuilder;
using test::TestPicture;
using test::WarningRecorder;

// A picture with smooth parts, edges and some noise, so that its file holds
// mapped blocks of every kind.
TestPicture scene(int width, int height, unsigned seed) {
  // The standard fixes the output of mt19937 for a seed but not that of uniform_int_distribution,
  // so exact pixels may differ between standard libraries; expected values have to be computed
  // from the picture at run time, not written down.
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> noise(-12, 12);
  TestPicture picture(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int v = 40 + (x * 3 + y * 2) % 150 + noise(random);
      // In about a third of the 13 x 17 cells the ramp is inverted at half contrast, which makes
      // the edges: v runs from 28 to 201 before this, and 100 becomes 230 - 50 = 180.
      if ((x / 13 + y / 17) % 3 == 0) v = 230 - v / 2;
      picture.at(x, y) = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
  return picture;
}

std::vector<std::uint8_t> encoded(TestPicture& picture, const EncoderSettings& settings) {
  std::vector<std::uint8_t> bytes;
  const WarningRecorder warnings;
  testing::internal::CaptureStdout();
  const bool done = encode_stream(picture.rows(), settings, bytes);
  testing::internal::GetCapturedStdout();
  // ASSERT_TRUE would not compile here, because its bare return needs a void function; a failed
  // encode is recorded and the bytes are still returned.
  EXPECT_TRUE(done);
  return bytes;
}

// The iterations written out: the stream's records applied ten times from grey 128.
GrayPlane iterated(const std::vector<std::uint8_t>& bytes, std::vector<TransformRecord>& records,
                   int* max_depth) {
  BitReader reader(bytes.data(), bytes.size());
  // The calls follow the order of the stream: the header comes before the records, and the domain
  // grid they refer to is derived from it.
  reader.start_reading();
  const StreamHeader header = read_stream_header(reader);
  EXPECT_TRUE(read_transforms(reader, header, derive_domain_grid(header), records).ok());
  *max_depth = header.max_depth;
  GrayPlane current(header.width, header.height, 128);
  GrayPlane next(header.width, header.height, 128);
  for (int i = 0; i < 10; ++i) {
    apply_transforms(records, current, next);
    // The plane just written becomes the source of the next pass, so after the tenth swap current
    // holds the last result and next the one before it.
    current.swap(next);
  }
  return current;
}

// A fatal assertion leaves only this function, so the calling test runs on. Sizes are compared
// first so that b is never read outside its bounds.
void expect_same(const GrayPlane& a, const GrayPlane& b, const char* what) {
  ASSERT_EQ(a.width(), b.width()) << what;
  ASSERT_EQ(a.height(), b.height()) << what;
  for (int x = 0; x < a.width(); ++x) {
    for (int y = 0; y < a.height(); ++y) {
      ASSERT_EQ(a.at(x, y), b.at(x, y)) << what << ": column " << x << ", row " << y;
    }
  }
}

TEST(DecodePlanes, ThePictureIsTheDecodersAndTheIterateIsItBeforeSmoothing) {
  struct Case {
    int width, height;
    int min_depth, max_depth, domain_type;
  };
  // Sizes such as 70 x 33 and 130 x 129 are not multiples of the block sides, so the picture's
  // right and bottom edges are covered too.
  const std::vector<Case> cases = {
      {64, 64, 4, 6, 0}, {70, 33, 4, 6, 0}, {130, 129, 2, 6, 1}, {96, 72, 3, 5, 3}};
  unsigned seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    EncoderSettings settings;
    settings.min_depth = c.min_depth;
    settings.max_depth = c.max_depth;
    settings.domain_type = c.domain_type;
    TestPicture source = scene(c.width, c.height, ++seed);
    const std::vector<std::uint8_t> bytes = encoded(source, settings);

    DecodedPlanes planes;
    {
      // The recorder lives only in this block, so it sees the warnings of decode_planes alone. The
      // stdout capture must also end before the next one starts, as GoogleTest allows one at a
      // time.
      const WarningRecorder warnings;
      testing::internal::CaptureStdout();
      ASSERT_TRUE(decode_planes(bytes.data(), bytes.size(), planes));
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      EXPECT_TRUE(warnings.shown().empty());
    }

    TestPicture decoded(c.width, c.height);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(decompress_buffer(decoded.rows(), bytes.data(), bytes.size()));
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(planes.picture.width(), c.width);
    ASSERT_EQ(planes.picture.height(), c.height);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        ASSERT_EQ(planes.picture.at(x, y), decoded.at(x, y)) << "column " << x << ", row " << y;
      }
    }

    std::vector<TransformRecord> records;
    int max_depth = 0;
    GrayPlane iterate = iterated(bytes, records, &max_depth);
    // This comparison has to come before smooth_borders, which changes the plane in place; the
    // same plane then serves as the expected final picture.
    expect_same(planes.iterate, iterate, "iterate");
    smooth_borders(records, max_depth, iterate);
    expect_same(planes.picture, iterate, "smoothed iterate");
  }
}

TEST(DecodePlanes, RefusedStreamsLeaveThePlanesAsTheyWere) {
  // 16 x 16, depth 1 only: four records, 96 bits when complete.
  StreamBuilder builder(make_header(16, 16, 1, 1));
  builder.block(24, 64, 1, 0, 0).block(0, 127, 2, 0, 0).flat(64).block(31, 0, 5, 0, 0);
  const std::vector<std::uint8_t> whole = builder.bytes();
  // Cutting four bytes leaves the header whole and ends the stream among the records, whereas
  // three bytes do not even hold the header.
  const std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 4);
  const std::vector<std::uint8_t> header_cut(whole.begin(), whole.begin() + 3);
  // In a 16 x 16 picture depth 1 gives blocks of 8 and depth 4 single pixels, so a maximum depth
  // of 9 is refused from the header alone.
  StreamBuilder too_deep_builder(make_header(16, 16, 1, 9));
  const std::vector<std::uint8_t> too_deep = too_deep_builder.bytes();

  // Planes filled by a successful decode give the refused calls real contents to preserve.
  DecodedPlanes good;
  ASSERT_TRUE(decode_planes(whole.data(), whole.size(), good));
  for (const auto& [name, bytes] :
       {std::make_pair("records cut short", cut), std::make_pair("header cut short", header_cut),
        std::make_pair("header refused", too_deep)}) {
    SCOPED_TRACE(name);
    // Each case starts from its own copy, so a stray write in one cannot hide or cause a failure
    // in the next.
    DecodedPlanes planes = good;
    const WarningRecorder warnings;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(decode_planes(bytes.data(), bytes.size(), planes));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // A refusal is reported by the return value alone, unlike decompress_buffer, which also shows
    // a warning.
    EXPECT_TRUE(warnings.shown().empty());
    expect_same(planes.iterate, good.iterate, "iterate");
    expect_same(planes.picture, good.picture, "picture");
  }
}

}  // namespace
}  // namespace qln
