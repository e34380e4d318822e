// Decoding on a finer grid and with a chosen number of iterations: positions, smoothing, refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/decode_iterations.h"
#include "decoder/decompress_image.h"
#include "decoder/transform_reader.h"
#include "decoder_test_support.h"
#include "encoder/encode_stream.h"
#include "library/reasons.h"
#include "stream/bit_reader.h"
#include "stream/host_output.h"

namespace qln {
namespace {

using test::TestPicture;

// A picture with smooth shading, edges and some texture, like a photograph's.
TestPicture natural_picture(int width, int height, unsigned seed) {
  TestPicture picture(width, height);
  // Unsigned arithmetic wraps, so one seed gives the same noise on every run, and another seed
  // starts the sequence elsewhere.
  unsigned state = seed * 2654435761u + 1;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1103515245u + 12345u;
      // The sine and cosine product lies between -1 and 1, so the shade runs from 40 to 160. The
      // seed also shifts the phase, which gives each seed its own shading.
      const double shade = 100 + 60 * std::sin(x * 0.07 + seed) * std::cos(y * 0.05);
      const double edge = (x * 3 + y * 2) % 97 < 40 ? 50 : 0;
      // Bits from 16 up, taken modulo 9 and less 4, add noise from -4 to 4. With the edge's 50 the
      // values stay within about 36 to 214, so the clamp below is needed only if these amplitudes
      // grow.
      const int v = static_cast<int>(shade + edge) + static_cast<int>((state >> 16) % 9) - 4;
      picture.at(x, y) = static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
  return picture;
}

// The arguments are positional and all ints, so a swapped pair in the table of encoded_files
// compiles without complaint. The order is minimum depth, maximum depth, domain step, step type,
// domain type; settings not named here keep their defaults.
EncoderSettings settings_of(int min_depth, int max_depth, int step, int step_type, int type) {
  EncoderSettings settings;
  settings.min_depth = min_depth;
  settings.max_depth = max_depth;
  settings.domain_step = step;
  settings.step_type = step_type;
  settings.domain_type = type;
  return settings;
}

struct EncodedFile {
  int width;
  int height;
  EncoderSettings settings;
};

// Many files: sizes that are and are not powers of two, every domain grid.
const std::vector<EncodedFile>& encoded_files() {
  // Built on the first call and shared by the tests, which may therefore keep references to its
  // entries. The tests raise their seed once per entry, so reordering the list changes which
  // picture each file holds.
  static const std::vector<EncodedFile> files = {
      {64, 64, EncoderSettings{}},          {70, 33, EncoderSettings{}},
      {128, 96, EncoderSettings{}},         {37, 100, settings_of(2, 6, 2, 1, 1)},
      {96, 72, settings_of(3, 5, 3, 0, 2)}, {128, 128, settings_of(1, 6, 2, 0, 3)},
      {160, 120, settings_of(2, 7, 1, 0, 0)}, {45, 61, settings_of(2, 5, 1, 1, 2)},
      {100, 100, settings_of(3, 6, 2, 1, 0)}, {33, 47, EncoderSettings{}},
  };
  return files;
}

std::vector<std::uint8_t> encode(const EncodedFile& file, unsigned seed) {
  TestPicture source = natural_picture(file.width, file.height, seed);
  std::vector<std::uint8_t> bytes;
  const HostOutput quiet;  // the encoder's lines and warnings are not looked at here
  const ScopedHostOutput scope(&quiet);
  // An ASSERT would need a function returning void, so a failure is recorded here and the bytes
  // are still returned to the caller.
  EXPECT_TRUE(encode_stream(source.rows(), file.settings, bytes));
  return bytes;
}

// The decoded picture, K times the file's size, with the lines printed.
struct Decoded {
  bool ok = false;
  std::string lines;
  std::vector<Status> warnings;
  std::string reasons;  // the warnings worded, for a failure's trace
  std::vector<std::uint8_t> pixels;
};

Decoded decode(const std::vector<std::uint8_t>& bytes, int width, int height,
               const DecodeControls& controls, DecodeMethod method) {
  Decoded decoded;
  // The fill of 7 marks pixels no decode has written. The refusal test compares against this same
  // value, so the two must change together.
  TestPicture picture(width, height, 7);
  HostOutput output;
  // Both callbacks write into the local result by reference, so they may run only while this
  // function is active. The inner scope below ends before the result is returned.
  output.progress = [&](const char* text) { decoded.lines += text; };
  output.warning = [&](const Status& status) {
    decoded.warnings.push_back(status);
    decoded.reasons += warning_reason(status, CodecCall::kDecode);
  };
  {
    const ScopedHostOutput scope(&output);
    DecodeControls chosen = controls;
    // The method argument replaces whatever the controls carry, which is why callers can leave
    // that member as {}.
    chosen.method = method;
    decoded.ok = decompress_buffer(picture.rows(), bytes.data(), bytes.size(), chosen);
  }
  // The pixels are copied after a refusal too, so that a test can check that the picture was left
  // as it was.
  decoded.pixels = picture.pixels();
  return decoded;
}

std::string trace_of(const EncodedFile& file) {
  return std::to_string(file.width) + " x " + std::to_string(file.height) + ", depths " +
         std::to_string(file.settings.min_depth) + ".." + std::to_string(file.settings.max_depth) +
         ", domain type " + std::to_string(file.settings.domain_type);
}

TEST(ZoomDecode, ScaleOneWithTenIterationsIsTheProgramsDecodeOnManyFiles) {
  unsigned seed = 0;
  for (const EncodedFile& file : encoded_files()) {
    SCOPED_TRACE(trace_of(file));
    const std::vector<std::uint8_t> bytes = encode(file, ++seed);
    // The default controls with the reference method give the result that the explicit settings
    // are compared with.
    const Decoded program =
        decode(bytes, file.width, file.height, DecodeControls{}, DecodeMethod::kReference);
    ASSERT_TRUE(program.ok);
    DecodeControls controls;
    controls.iterations = 10;
    controls.scale = 1;
    // The reference method runs again with the controls spelled out. That separates a difference
    // caused by the controls from one caused by the fast method.
    for (const DecodeMethod method : {DecodeMethod::kFast, DecodeMethod::kReference}) {
      const Decoded chosen = decode(bytes, file.width, file.height, controls, method);
      EXPECT_EQ(chosen.lines, program.lines);
      ASSERT_EQ(chosen.pixels, program.pixels);
    }
  }
}

TEST(ZoomDecode, FastAndReferenceDecodesAgreeAtEveryScaleAndIterationCount) {
  unsigned seed = 100;
  for (const EncodedFile& file : encoded_files()) {
    const std::vector<std::uint8_t> bytes = encode(file, ++seed);
    for (const int scale : {2, 4, 8}) {
      // After one or three iterations the picture may still be far from settled, so a difference
      // in a single pass can show that ten iterations might smooth away.
      for (const int iterations : {1, 3, 10}) {
        SCOPED_TRACE(trace_of(file) + ", scale " + std::to_string(scale) + ", " +
                     std::to_string(iterations) + " iterations");
        const DecodeControls controls{iterations, scale, {}};
        // The caller supplies the picture at its magnified size: a 70 x 33 file at scale 4 needs
        // 280 x 132 pixels.
        const int width = file.width * scale;
        const int height = file.height * scale;
        const Decoded fast = decode(bytes, width, height, controls, DecodeMethod::kFast);
        const Decoded reference = decode(bytes, width, height, controls, DecodeMethod::kReference);
        // Both must succeed before the pixels are compared, since two refused decodes would each
        // hold the fill and agree.
        ASSERT_TRUE(fast.ok && reference.ok);
        EXPECT_EQ(fast.lines, reference.lines);
        ASSERT_EQ(fast.pixels, reference.pixels);
        // The whole larger picture is decoded: nothing is left of the fill.
        EXPECT_NE(fast.lines.find("\n" + std::to_string(width * height) + " pixels written"),
                  std::string::npos);
      }
    }
  }
}

TEST(ZoomDecode, MagnifiedRecordsTileTheLargerPictureWithDomainsInside) {
  unsigned seed = 200;
  for (const EncodedFile& file : encoded_files()) {
    const std::vector<std::uint8_t> bytes = encode(file, ++seed);
    BitReader reader(bytes.data(), bytes.size());
    // The reads follow the stream: the header comes first, and the grid derived from it is needed
    // to read the transforms.
    reader.start_reading();
    const StreamHeader header = read_stream_header(reader);
    std::vector<TransformRecord> records;
    ASSERT_TRUE(read_transforms(reader, header, derive_domain_grid(header), records).ok());
    // magnify_records works in place, so the records as read are kept. Without the reset for each
    // scale, the second pass would magnify by 2 and then 8, 16 in all.
    const std::vector<TransformRecord> original = records;
    for (const int scale : {2, 8}) {
      SCOPED_TRACE(trace_of(file) + ", scale " + std::to_string(scale));
      records = original;
      magnify_records(records, scale);
      const int width = file.width * scale;
      const int height = file.height * scale;
      std::vector<int> covered(static_cast<std::size_t>(width) * height, 0);
      for (std::size_t i = 0; i < records.size(); ++i) {
        const TransformRecord& r = records[i];
        const TransformRecord& o = original[i];
        // The end row is exclusive, so the difference is the side. A square of side 16 at row 32
        // becomes, at scale 2, rows 64 to 95 with side 32.
        const int side = r.row_end - r.row;
        ASSERT_EQ(side, (o.row_end - o.row) * scale);
        ASSERT_EQ(r.column_end - r.column, side);
        EXPECT_EQ(r.row, o.row * scale);
        EXPECT_EQ(r.column, o.column * scale);
        EXPECT_EQ(r.domain_row, o.domain_row * scale);
        EXPECT_EQ(r.domain_column, o.domain_column * scale);
        EXPECT_EQ(r.depth, o.depth);
        EXPECT_EQ(r.orientation, o.orientation);
        // A domain has twice the side of its range and must end within the magnified picture. A
        // record with scale 0 uses no domain samples, so its domain position is held to no bound.
        if (r.scale != 0.0) {
          ASSERT_LE(r.domain_row + 2 * side, height);
          ASSERT_LE(r.domain_column + 2 * side, width);
        }
        for (int y = r.row; y < r.row_end; ++y)
          for (int x = r.column; x < r.column_end; ++x) ++covered[static_cast<std::size_t>(y) * width + x];
      }
      // A count of 0 would be a gap between ranges and 2 an overlap. Exactly 1 everywhere means
      // the squares tile the picture.
      for (std::size_t i = 0; i < covered.size(); ++i) ASSERT_EQ(covered[i], 1) << "pixel " << i;
    }
  }
}

// Four flat quadrants of a 32 x 32 picture: at scale K each is a 16K square
// of its grey, and only the bottom-right one, which touches neither the top
// nor the left edge, has its borders smoothed: its left border first (the
// columns 16K - 1 and 16K over its rows), then its top border (the rows
// 16K - 1 and 16K over its columns), with the weight of its depth.
TEST(ZoomDecode, SmoothedBordersMoveWithTheScaleAndKeepTheirDepthsWeights) {
  // (max_depth, the weight of the quadrants at depth 1)
  const int cases[2][2] = {{1, 5}, {2, 2}};
  const int offsets[4] = {20, 100, 60, 120};  // top-left, bottom-left, top-right, bottom-right
  // The quadrants stay at depth 1 in both cases. Where that is also the maximum depth the weight
  // is 5; where depth 2 is allowed it is 2.
  for (const auto& c : cases) {
    const int max_depth = c[0];
    const int weight = c[1];
    test::StreamBuilder builder(test::make_header(32, 32, 1, max_depth));
    for (const int offset : offsets) {
      // A square at the deepest depth carries no split flag, so the flag saying "not split" is
      // written only when the maximum depth is above 1.
      if (max_depth > 1) builder.split(false);
      builder.flat(offset);
    }
    const std::vector<std::uint8_t> bytes = builder.bytes();
    int grey[4];
    // With scale 0 the sample passed in does not matter, and the grey comes from the decoded
    // offset alone.
    for (int i = 0; i < 4; ++i) grey[i] = map_sample(0, 0.0, decode_offset(offsets[i], 0.0));
    for (const int scale : {1, 2, 4, 8}) {
      SCOPED_TRACE("max_depth " + std::to_string(max_depth) + ", scale " + std::to_string(scale));
      const int side = 32 * scale;
      const int half = 16 * scale;
      std::vector<int> expected(static_cast<std::size_t>(side) * side);
      const auto at = [&](int x, int y) -> int& { return expected[static_cast<std::size_t>(y) * side + x]; };
      // Adding 2 for the right half and 1 for the bottom half gives the order of the offsets. A
      // pixel at the top right picks grey[2], from offset 60.
      for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) at(x, y) = grey[(x >= half ? 2 : 0) + (y >= half ? 1 : 0)];
      // Both new values come from the old pair, so the copies must be taken before either is
      // written. With weight 5, 200 beside 80 become (1000 + 80) / 6 = 180 and (400 + 200) / 6 =
      // 100; the division truncates.
      const auto smooth = [&](int& own, int& neighbour) {
        const int a = own;
        const int b = neighbour;
        own = (weight * a + b) / (weight + 1);
        neighbour = (weight * b + a) / (weight + 1);
      };
      // The pixel at (half, half) lies on both borders, so the second pass starts from its already
      // smoothed value. Swapping the two loops could change the expected corner.
      for (int y = half; y < side; ++y) smooth(at(half, y), at(half - 1, y));
      for (int x = half; x < side; ++x) smooth(at(x, half), at(x, half - 1));

      for (const DecodeMethod method : {DecodeMethod::kFast, DecodeMethod::kReference}) {
        const Decoded decoded = decode(bytes, side, side, DecodeControls{10, scale, {}}, method);
        ASSERT_TRUE(decoded.ok) << decoded.reasons;
        for (int y = 0; y < side; ++y)
          for (int x = 0; x < side; ++x)
            ASSERT_EQ(decoded.pixels[static_cast<std::size_t>(y) * side + x], at(x, y))
                << "column " << x << ", row " << y;
      }
    }
  }
}

// The maps do not depend on the grid, so the K x K means of a zoomed decode
// come close to the decode at the file's own size; a wrongly placed domain
// or range would leave them far apart.
TEST(ZoomDecode, MeansOfAZoomedDecodeComeCloseToTheDecodeAtTheFilesSize) {
  unsigned seed = 300;
  for (const EncodedFile& file : encoded_files()) {
    const std::vector<std::uint8_t> bytes = encode(file, ++seed);
    const Decoded plain =
        decode(bytes, file.width, file.height, DecodeControls{}, DecodeMethod::kFast);
    ASSERT_TRUE(plain.ok);
    for (const int scale : {2, 4}) {
      SCOPED_TRACE(trace_of(file) + ", scale " + std::to_string(scale));
      const int width = file.width * scale;
      const Decoded zoomed = decode(bytes, width, file.height * scale,
                                    DecodeControls{10, scale, {}}, DecodeMethod::kFast);
      ASSERT_TRUE(zoomed.ok);
      double squares = 0.0;
      for (int y = 0; y < file.height; ++y) {
        for (int x = 0; x < file.width; ++x) {
          // Pixel (x, y) of the plain decode corresponds to a block of scale x scale pixels. At
          // scale 2, column 3 and row 5 match columns 6 and 7 of rows 10 and 11.
          double sum = 0.0;
          for (int i = 0; i < scale; ++i)
            for (int j = 0; j < scale; ++j)
              sum += zoomed.pixels[static_cast<std::size_t>(y * scale + i) * width + x * scale + j];
          const double difference = sum / (scale * scale) -
                                    plain.pixels[static_cast<std::size_t>(y) * file.width + x];
          squares += difference * difference;
        }
      }
      const double mse = squares / (static_cast<double>(file.width) * file.height);
      // This is the peak signal-to-noise ratio in decibels. A limit of 28 allows a mean squared
      // error of about 103, roughly 10 grey levels; identical pictures give infinity and pass.
      EXPECT_GT(10.0 * std::log10(255.0 * 255.0 / mse), 28.0) << "mse " << mse;
    }
  }
}

TEST(ZoomDecode, UnusableControlsAreRefusedAndLeaveThePictureAlone) {
  const EncodedFile file{64, 64, EncoderSettings{}};
  const std::vector<std::uint8_t> bytes = encode(file, 1);
  // (iterations, scale, the setting at fault and the warning as the library words it)
  const struct {
    int iterations;
    int scale;
    const char* setting;
    const char* warning;
  } cases[] = {
      {0, 1, "iterations", "This picture cannot be decoded: the iterations may be 1 to 100"},
      {101, 1, "iterations", "This picture cannot be decoded: the iterations may be 1 to 100"},
      {-5, 2, "iterations", "This picture cannot be decoded: the iterations may be 1 to 100"},
      {10, 0, "scale", "This picture cannot be decoded: the scale may be 1, 2, 4 or 8"},
      {10, 3, "scale", "This picture cannot be decoded: the scale may be 1, 2, 4 or 8"},
      {10, 16, "scale", "This picture cannot be decoded: the scale may be 1, 2, 4 or 8"},
      {10, -2, "scale", "This picture cannot be decoded: the scale may be 1, 2, 4 or 8"},
  };
  // Each case has just one setting out of range, so exactly one warning is expected and it must
  // name that setting. The picture stays 64 x 64, since a scale of 0 or -2 gives no usable size.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.iterations) + " iterations, scale " + std::to_string(c.scale));
    const Decoded decoded =
        decode(bytes, 64, 64, DecodeControls{c.iterations, c.scale, {}}, DecodeMethod::kFast);
    EXPECT_FALSE(decoded.ok);
    // The count is asserted first because the next checks index the first warning.
    ASSERT_EQ(decoded.warnings.size(), 1u);
    EXPECT_EQ(decoded.warnings[0].code, StatusCode::kInvalidSetting);
    EXPECT_STREQ(decoded.warnings[0].setting, c.setting);
    EXPECT_EQ(decoded.reasons, c.warning);
    EXPECT_EQ(decoded.lines, "");
    // The picture still holds the fill from decode, so the refusal came before any pixel was
    // written.
    EXPECT_EQ(decoded.pixels, std::vector<std::uint8_t>(64 * 64, 7));
  }
  // The extremes that are allowed decode.
  for (const DecodeControls& controls : {DecodeControls{1, 8, {}}, DecodeControls{100, 1, {}}}) {
    // Here the picture must match the scale: 512 x 512 at scale 8, 64 x 64 at scale 1.
    EXPECT_TRUE(decode(bytes, 64 * controls.scale, 64 * controls.scale, controls,
                       DecodeMethod::kFast).ok);
  }
}

}  // namespace
}  // namespace qln
